"""The replay's one entry into the pose model: joints of a pose turned by six quaternions.

`posed_joints` is the only place the replay touches the pose model; `_model()` picks the
shared module when it is there and this file's small stand-in otherwise.
"""
import numpy as np

SEGMENTS = ("Left Thigh", "Left Calf", "Left Foot", "Right Thigh", "Right Calf", "Right Foot")

BONES = (("Head", "Neck"), ("Neck", "Left Shoulder"), ("Neck", "Right Shoulder"),
         ("Left Shoulder", "Left Elbow"), ("Right Shoulder", "Right Elbow"),
         ("Left Elbow", "Left Wrist"), ("Right Elbow", "Right Wrist"), ("Neck", "Hip"),
         ("Hip", "Left Hip"), ("Hip", "Right Hip"), ("Left Hip", "Left Knee"),
         ("Right Hip", "Right Knee"), ("Left Knee", "Left Ankle"), ("Right Knee", "Right Ankle"),
         ("Left Ankle", "Left Toes"), ("Right Ankle", "Right Toes"))

_JOINTS = ("Head", "Neck", "Right Shoulder", "Left Shoulder", "Right Elbow", "Left Elbow",
           "Right Wrist", "Left Wrist", "Hip", "Right Hip", "Left Hip", "Right Knee",
           "Left Knee", "Right Ankle", "Left Ankle", "Right Toes", "Left Toes")
_TABLES = {
    "Sitting": ((0, 0, 3), (0, 0, 2), (0, -0.5, 2), (0, 0.5, 2), (0, -0.8, 1), (0, 0.8, 1),
                (0, -1, 0), (0, 1, 0), (0, 0, 0), (0, -0.5, 0), (0, 0.5, 0), (1.5, -0.5, 0),
                (1.5, 0.5, 0), (1.5, -0.5, -1.5), (1.5, 0.5, -1.5), (1.85, -0.5, -1.5),
                (1.85, 0.5, -1.5)),
    "Lying": ((0, 0, 0), (1, 0, 0), (1, -0.5, 0), (1, 0.5, 0), (2, -0.8, 0), (2, 0.8, 0),
              (3, -1, 0), (3, 1, 0), (3, 0, 0), (3, -0.5, 0), (3, 0.5, 0), (4.5, -0.5, 0),
              (4.5, 0.5, 0), (6, -0.5, 0), (6, 0.5, 0), (6.247, -0.5, 0.247),
              (6.247, 0.5, 0.247)),
    "Standing": ((0, 0, 3), (0, 0, 2), (0, -0.5, 2), (0, 0.5, 2), (0, -0.8, 1), (0, 0.8, 1),
                 (0, -1, 0), (0, 1, 0), (0, 0, 0), (0, -0.5, 0), (0, 0.5, 0), (0, -0.5, -1.5),
                 (0, 0.5, -1.5), (0, -0.5, -3), (0, 0.5, -3), (0.35, -0.5, -3),
                 (0.35, 0.5, -3)),
}


class _StandIn:
    """Enough of the pose model for the replay where the shared module is not present; the
    same names and arguments as `src.utils.pose_model`."""

    @staticmethod
    def base_joints(pose):
        table = _TABLES.get(pose, _TABLES["Standing"])
        return {name: np.array(p, dtype=float) for name, p in zip(_JOINTS, table)}

    @staticmethod
    def rotation_matrix(q):
        w, x, y, z = q
        return np.array([[2 * (w * w + x * x) - 1, 2 * (x * y - w * z), 2 * (x * z + w * y)],
                         [2 * (x * y + w * z), 2 * (w * w + y * y) - 1, 2 * (y * z - w * x)],
                         [2 * (x * z - w * y), 2 * (y * z + w * x), 2 * (w * w + z * z) - 1]])

    @staticmethod
    def rotate_leg_segment(base, work, segment, matrix, has_sensor):
        side, part = segment.split()
        hip, knee, ankle, toes = (f"{side} {j}" for j in ("Hip", "Knee", "Ankle", "Toes"))
        start, end, anchor = {"Thigh": (hip, knee, base[hip]), "Calf": (knee, ankle, None),
                              "Foot": (ankle, toes, None)}[part]
        bone = base[end] - base[start]
        length = np.linalg.norm(bone)
        v = matrix @ (bone / length)
        if np.isnan(v).any():
            return
        k0, a0 = work[knee].copy(), work[ankle].copy()
        work[end] = v * length + (anchor if anchor is not None else work[start])
        if part == "Thigh" and not has_sensor(f"{side} Calf"):
            work[ankle] = work[ankle] + (work[knee] - k0)
        if part in ("Thigh", "Calf") and not has_sensor(f"{side} Foot"):
            work[toes] = work[toes] + (work[ankle] - a0)


def _model():
    try:
        from src.utils import pose_model
    except ImportError:  # the shared model is not in this build yet
        return _StandIn
    return pose_model


def posed_joints(pose, quaternions):
    """Joints (name -> xyz) of `pose` with segment i turned by quaternions[i].

    quaternions: six entries in segment order, each a (w, x, y, z) or None for a segment
    without a sensor; a segment without its own sensor is carried by the one above it.
    """
    model = _model()
    base = model.base_joints(pose)
    work = {name: p.copy() for name, p in base.items()}
    has = {name: q is not None for name, q in zip(SEGMENTS, quaternions)}
    for name, q in zip(SEGMENTS, quaternions):
        if q is not None:
            model.rotate_leg_segment(base, work, name, model.rotation_matrix(q),
                                     lambda s: has[s])
    return work
