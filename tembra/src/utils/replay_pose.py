"""The replay's one entry into the pose model: joints of a pose turned by six quaternions."""
from src.utils import pose_model
from src.utils.constants import LEG_POSITIONS

SEGMENTS = LEG_POSITIONS
BONES = pose_model.BONES


def posed_joints(pose, quaternions):
    """Joints (name -> xyz) of `pose` with segment i turned by quaternions[i].

    quaternions: six entries in segment order, each a (w, x, y, z) or None for a segment
    without a sensor; a segment without its own sensor is carried by the one above it.
    """
    base = pose_model.base_joints(pose)
    work = pose_model.copy_joints(base)
    with_sensor = {name for name, q in zip(SEGMENTS, quaternions) if q is not None}
    for name, q in zip(SEGMENTS, quaternions):
        if q is not None:
            pose_model.rotate_leg_segment(base, work, name, pose_model.rotation_matrix(q),
                                          with_sensor)
    return work
