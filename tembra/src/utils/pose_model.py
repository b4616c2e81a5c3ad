"""Stick-figure pose model: joint tables, bones, quaternion rotations and leg segments.

Pure functions on plain dicts of joint name -> numpy xyz, shared by the live view and the
replay's pose viewer. Only the drawing functions at the end touch a matplotlib axes.
"""
import numpy as np

from src.utils.constants import LEG_POSITIONS

SKELETON_POSE_SITTING_JOINTS = {
    "Head": (0, 0, 3), "Neck": (0, 0, 2),
    "Right Shoulder": (0, -0.5, 2), "Left Shoulder": (0, 0.5, 2),
    "Right Elbow": (0, -0.8, 1), "Left Elbow": (0, 0.8, 1),
    "Right Wrist": (0, -1, 0), "Left Wrist": (0, 1, 0),
    "Hip": (0, 0, 0), "Right Hip": (0, -0.5, 0), "Left Hip": (0, 0.5, 0),
    "Right Knee": (1.5, -0.5, 0), "Left Knee": (1.5, 0.5, 0),
    "Right Ankle": (1.5, -0.5, -1.5), "Left Ankle": (1.5, 0.5, -1.5),
    "Right Toes": (1.85, -0.5, -1.5), "Left Toes": (1.85, 0.5, -1.5),
}

SKELETON_POSE_LYING_JOINTS = {
    "Head": (0, 0, 0), "Neck": (1, 0, 0),
    "Right Shoulder": (1, -0.5, 0), "Left Shoulder": (1, 0.5, 0),
    "Right Elbow": (2, -0.8, 0), "Left Elbow": (2, 0.8, 0),
    "Right Wrist": (3, -1, 0), "Left Wrist": (3, 1, 0),
    "Hip": (3, 0, 0), "Right Hip": (3, -0.5, 0), "Left Hip": (3, 0.5, 0),
    "Right Knee": (4.5, -0.5, 0), "Left Knee": (4.5, 0.5, 0),
    "Right Ankle": (6, -0.5, 0), "Left Ankle": (6, 0.5, 0),
    "Right Toes": (6.247, -0.5, 0.247), "Left Toes": (6.247, 0.5, 0.247),
}

SKELETON_POSE_STANDING_JOINTS = {
    "Head": (0, 0, 3), "Neck": (0, 0, 2),
    "Right Shoulder": (0, -0.5, 2), "Left Shoulder": (0, 0.5, 2),
    "Right Elbow": (0, -0.8, 1), "Left Elbow": (0, 0.8, 1),
    "Right Wrist": (0, -1, 0), "Left Wrist": (0, 1, 0),
    "Hip": (0, 0, 0), "Right Hip": (0, -0.5, 0), "Left Hip": (0, 0.5, 0),
    "Right Knee": (0, -0.5, -1.5), "Left Knee": (0, 0.5, -1.5),
    "Right Ankle": (0, -0.5, -3), "Left Ankle": (0, 0.5, -3),
    "Right Toes": (0.35, -0.5, -3), "Left Toes": (0.35, 0.5, -3),
}

POSE_JOINTS = {
    "Sitting": SKELETON_POSE_SITTING_JOINTS,
    "Lying": SKELETON_POSE_LYING_JOINTS,
    "Standing": SKELETON_POSE_STANDING_JOINTS,
}

BONES = (
    ("Head", "Neck"), ("Neck", "Left Shoulder"), ("Neck", "Right Shoulder"),
    ("Left Shoulder", "Left Elbow"), ("Right Shoulder", "Right Elbow"),
    ("Left Elbow", "Left Wrist"), ("Right Elbow", "Right Wrist"),
    ("Neck", "Hip"), ("Hip", "Left Hip"), ("Hip", "Right Hip"),
    ("Left Hip", "Left Knee"), ("Right Hip", "Right Knee"),
    ("Left Knee", "Left Ankle"), ("Right Knee", "Right Ankle"),
    ("Left Ankle", "Left Toes"), ("Right Ankle", "Right Toes"),
)

VIEW_ZOOM = 0.8
VIEW_LIMITS = ((-1, 7), (-3.5, 3.5), (-3.5, 3.5))
BONE_COLOR = "blue"
HEAD_COLOR = "orange"


def base_joints(pose):
    """Fresh copy of a pose's joints; anything but "Sitting" or "Lying" is standing."""
    table = POSE_JOINTS.get(pose, SKELETON_POSE_STANDING_JOINTS)
    return {name: np.array(xyz, dtype=float) for name, xyz in table.items()}


def copy_joints(joints):
    return {name: np.array(xyz, dtype=float) for name, xyz in joints.items()}


def quaternion_to_rotation(q):
    """Rotation matrix of a (w, x, y, z) quaternion; NaN in, NaN out."""
    w, x, y, z = (float(v) for v in q)
    return np.array([
        [2 * (w * w + x * x) - 1, 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 2 * (w * w + y * y) - 1, 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 2 * (w * w + z * z) - 1],
    ])


rotation_matrix = quaternion_to_rotation


def quaternion_multiply(p, q):
    """Hamilton product p (x) q, scalar first."""
    pw, px, py, pz = (float(v) for v in p)
    qw, qx, qy, qz = (float(v) for v in q)
    return np.array([
        pw * qw - px * qx - py * qy - pz * qz,
        pw * qx + px * qw + py * qz - pz * qy,
        pw * qy - px * qz + py * qw + pz * qx,
        pw * qz + px * qy - py * qx + pz * qw,
    ])


def _turned(R, bone):
    length = float(np.linalg.norm(bone))
    if length == 0.0:
        return None, 0.0
    v = R @ (bone / length)
    if np.isnan(v).any():
        return None, length
    return v, length


def rotate_leg_segment(base, working, segment, R, with_sensor):
    """Turns one leg segment of `working` by R; segments below it without a sensor of their
    own follow. `with_sensor` holds the leg positions that have a sensor assigned, or is a
    function of a position name that tells.

    A rotation that gives NaN leaves the working joints as they are.
    """
    has = with_sensor if callable(with_sensor) else with_sensor.__contains__
    side, part = segment.split(" ", 1)
    hip, knee, ankle, toes = (f"{side} {j}" for j in ("Hip", "Knee", "Ankle", "Toes"))
    if part == "Thigh":
        k0, a0 = working[knee].copy(), working[ankle].copy()
        v, length = _turned(R, base[knee] - base[hip])
        if v is None:
            return
        working[knee] = v * length + base[hip]
        if not has(f"{side} Calf"):
            working[ankle] = working[ankle] + (working[knee] - k0)
        if not has(f"{side} Foot"):
            working[toes] = working[toes] + (working[ankle] - a0)
    elif part == "Calf":
        a0 = working[ankle].copy()
        v, length = _turned(R, base[ankle] - base[knee])
        if v is None:
            return
        working[ankle] = v * length + working[knee]
        if not has(f"{side} Foot"):
            working[toes] = working[toes] + (working[ankle] - a0)
    elif part == "Foot":
        v, length = _turned(R, base[toes] - base[ankle])
        if v is None:
            return
        working[toes] = v * length + working[ankle]
    else:
        raise ValueError(f"not a leg segment: {segment!r}")


def _row(array, index, width):
    if array is None or index is None or index < 0:
        return None
    try:
        if index >= len(array):
            return None
        row = np.asarray(array[index], dtype=float)
    except (TypeError, ValueError):
        return None
    return row if row.shape == (width,) else None


def segment_quaternion(quats, index, reference_inverse=None, calibrated=False):
    """The quaternion that turns a segment: the sensor's row, optionally calibrated by its
    reference inverse, rounded to 4 decimals; None when there is no such row."""
    q = _row(quats, index, 4)
    if q is None:
        return None
    if calibrated and reference_inverse is not None:
        r = np.asarray(reference_inverse, dtype=float)
        if r.shape == (4,) and not np.isnan(r).any():
            q = quaternion_multiply(r, q)
    return np.round(q, 4)


def apply_orientations(base, working, slot_map, quats, with_sensor=None,
                       reference_inverses=None, calibrated=False):
    """One pass of the live and replay views: turns each leg position that the slot map
    assigns a sensor, in leg order. `with_sensor` defaults to the positions the slot map
    assigns; `reference_inverses[i]` is sensor i's reference inverse or None."""
    slot_map = list(slot_map or [])
    if with_sensor is None:
        with_sensor = {LEG_POSITIONS[p] for p, idx in enumerate(slot_map[:6])
                       if idx is not None and idx >= 0}
    for p, position in enumerate(LEG_POSITIONS):
        if p >= len(slot_map) or slot_map[p] is None or slot_map[p] < 0:
            continue
        idx = slot_map[p]
        ref = None
        if reference_inverses is not None and 0 <= idx < len(reference_inverses):
            ref = reference_inverses[idx]
        q = segment_quaternion(quats, idx, ref, calibrated)
        if q is None:
            continue
        rotate_leg_segment(base, working, position, quaternion_to_rotation(q), with_sensor)
    return working


def reset_view(ax):
    ax.cla()
    # The 3-D box drawn smaller than its axes: at full size its axis labels leave a short
    # figure (the live view in a small window).
    ax.set_box_aspect(None, zoom=VIEW_ZOOM)
    ax.set_xlabel("X")
    ax.set_ylabel("Y")
    ax.set_zlabel("Z")
    set_view_limits(ax)


def set_view_limits(ax):
    ax.set_xlim(*VIEW_LIMITS[0])
    ax.set_ylim(*VIEW_LIMITS[1])
    ax.set_zlim(*VIEW_LIMITS[2])
    ax.set_autoscale_on(False)


def view_limits_kept(ax):
    """False once a pan or zoom by mouse moved the view's limits."""
    return (ax.get_xlim(), ax.get_ylim(), ax.get_zlim()) == VIEW_LIMITS


def plot_body_parts(ax, joints, animated=False):
    """Draws the bones, then the head; returns their lines in that order."""
    lines = []
    for a, b in BONES:
        pa, pb = joints[a], joints[b]
        lines += ax.plot([pa[0], pb[0]], [pa[1], pb[1]], [pa[2], pb[2]], color=BONE_COLOR,
                         marker="o", markersize=2, animated=animated)
    head = joints["Head"]
    lines += ax.plot([head[0]], [head[1]], [head[2]], color=HEAD_COLOR, marker="o",
                     markersize=12, animated=animated)
    return lines


def move_body_parts(lines, joints):
    """Puts the lines `plot_body_parts` made on other joints."""
    for line, (a, b) in zip(lines, BONES):
        pa, pb = joints[a], joints[b]
        line.set_data_3d([pa[0], pb[0]], [pa[1], pb[1]], [pa[2], pb[2]])
    head = joints["Head"]
    lines[len(BONES)].set_data_3d([head[0]], [head[1]], [head[2]])
