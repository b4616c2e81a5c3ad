"""The pose model as pure functions: poses and quaternions in, joint positions out."""
import math

import numpy as np
import pytest

from src.utils import pose_model as pm

S = math.sqrt(0.5)
IDENTITY = (1, 0, 0, 0)
Z90 = (S, 0, 0, S)      # +90 degrees about z
Y90 = (S, 0, S, 0)      # +90 degrees about y
NAN_Q = (math.nan,) * 4
LEGS = ("Left Thigh", "Left Calf", "Left Foot", "Right Thigh", "Right Calf", "Right Foot")


def _slot_map_and_quats(assigned):
    """assigned: leg position -> quaternion. Sensors are numbered in the order given."""
    slot_map, quats = [-1] * 6, []
    for position, q in assigned.items():
        slot_map[LEGS.index(position)] = len(quats)
        quats.append(q)
    return slot_map, np.array(quats, dtype=float).reshape(-1, 4)


@pytest.mark.parametrize("pose, assigned, expected", [
    # Identity everywhere: every segment keeps its base direction.
    ("Sitting", {p: IDENTITY for p in LEGS}, {}),
    ("Lying", {p: IDENTITY for p in LEGS}, {}),
    # Thigh alone: the ankle and toes ride along with the knee.
    ("Sitting", {"Left Thigh": Z90},
     {"Left Knee": (0, 2.0, 0), "Left Ankle": (0, 2.0, -1.5), "Left Toes": (0.35, 2.0, -1.5)}),
    ("Standing", {"Right Thigh": Y90},
     {"Right Knee": (-1.5, -0.5, 0), "Right Ankle": (-1.5, -0.5, -1.5),
      "Right Toes": (-1.15, -0.5, -1.5)}),
    # All three left segments: the thigh moves only the knee, the calf and foot place the rest.
    ("Sitting", {"Left Thigh": Z90, "Left Calf": Y90, "Left Foot": IDENTITY},
     {"Left Knee": (0, 2.0, 0), "Left Ankle": (-1.5, 2.0, 0), "Left Toes": (-1.15, 2.0, 0)}),
    # Calf without a foot sensor: the toes follow the ankle.
    ("Standing", {"Left Calf": Y90},
     {"Left Ankle": (-1.5, 0.5, -1.5), "Left Toes": (-1.15, 0.5, -1.5)}),
    # Foot alone turns only the toes about the ankle.
    ("Lying", {"Right Foot": Z90}, {"Right Toes": (6.0, -0.5 + 0.247, 0.247)}),
    # A NaN quaternion leaves its segment in place.
    ("Sitting", {"Left Thigh": NAN_Q, "Right Thigh": Z90},
     {"Right Knee": (0, 1.0, 0), "Right Ankle": (0, 1.0, -1.5), "Right Toes": (0.35, 1.0, -1.5)}),
])
def test_pose_and_quaternions_give_joint_positions(pose, assigned, expected):
    base = pm.base_joints(pose)
    working = pm.copy_joints(base)
    slot_map, quats = _slot_map_and_quats(assigned)
    pm.apply_orientations(base, working, slot_map, quats)
    for name, xyz in base.items():
        want = expected.get(name, xyz)
        np.testing.assert_allclose(working[name], want, atol=2e-4, err_msg=name)


def test_nan_pass_keeps_where_the_previous_pass_put_the_segment():
    base = pm.base_joints("Sitting")
    working = pm.copy_joints(base)
    slot_map = [0, -1, -1, -1, -1, -1]
    pm.apply_orientations(base, working, slot_map, np.array([Z90]))
    moved = pm.copy_joints(working)
    pm.apply_orientations(base, working, slot_map, np.array([NAN_Q]))
    for name in moved:
        np.testing.assert_array_equal(working[name], moved[name])


def test_missing_rows_and_short_slot_maps_are_skipped():
    base = pm.base_joints("Standing")
    working = pm.copy_joints(base)
    pm.apply_orientations(base, working, [5, 0], np.array([IDENTITY]))  # index 5 is absent
    pm.apply_orientations(base, working, [0], None)
    for name in base:
        np.testing.assert_array_equal(working[name], base[name])


def test_calibrated_view_turns_by_the_reference_inverse():
    base = pm.base_joints("Sitting")
    working = pm.copy_joints(base)
    q = np.array([[S, 0, 0, S]])
    inverse = np.array([[S, 0, 0, -S]])  # unit quaternion: the conjugate
    pm.apply_orientations(base, working, [0, -1, -1, -1, -1, -1], q,
                          reference_inverses=inverse, calibrated=True)
    np.testing.assert_allclose(working["Left Knee"], base["Left Knee"], atol=2e-4)
    pm.apply_orientations(base, working, [0, -1, -1, -1, -1, -1], q,
                          reference_inverses=inverse, calibrated=False)
    np.testing.assert_allclose(working["Left Knee"], (0, 2.0, 0), atol=2e-4)


@pytest.mark.parametrize("q", [IDENTITY, Z90, Y90, (0.5, 0.5, 0.5, 0.5), (0.1, -0.7, 0.3, 0.2)])
def test_rotation_matrix_matches_quaternion_conjugation(q):
    q = np.array(q) / np.linalg.norm(q)
    R = pm.quaternion_to_rotation(q)
    np.testing.assert_allclose(R @ R.T, np.eye(3), atol=1e-12)
    assert np.linalg.det(R) == pytest.approx(1.0)
    v = np.array([0.3, -1.2, 2.0])
    conj = np.array([q[0], -q[1], -q[2], -q[3]])
    turned = pm.quaternion_multiply(pm.quaternion_multiply(q, np.r_[0, v]), conj)
    np.testing.assert_allclose(R @ v, turned[1:], atol=1e-12)


def test_pose_choice_tables_and_bones():
    assert pm.base_joints("Lying")["Neck"].tolist() == [1, 0, 0]
    assert pm.base_joints("anything else")["Right Knee"].tolist() == [0, -0.5, -1.5]
    for table in pm.POSE_JOINTS.values():
        assert len(table) == 17
    assert len(pm.BONES) == 16
    assert {j for bone in pm.BONES for j in bone} == set(pm.SKELETON_POSE_SITTING_JOINTS)
    # Copies: changing one never changes the table.
    pm.base_joints("Sitting")["Head"][0] = 99
    assert pm.base_joints("Sitting")["Head"].tolist() == [0, 0, 3]


def test_view_reset_and_drawing_on_a_3d_axes():
    from matplotlib.figure import Figure
    ax = Figure().add_subplot(111, projection="3d")
    ax.plot([0, 50], [0, 50], [0, 50])
    pm.reset_view(ax)
    pm.plot_body_parts(ax, pm.base_joints("Sitting"))
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_zlabel()) == ("X", "Y", "Z")
    assert ax.get_xlim() == (-1, 7) and ax.get_ylim() == (-3.5, 3.5)
    assert ax.get_zlim() == (-3.5, 3.5) and not ax.get_autoscale_on()
    lines = ax.get_lines()
    assert len(lines) == 17  # the 16 bones, then the head
    assert all(line.get_markersize() == 2 for line in lines[:16])
    assert lines[16].get_markersize() == 12 and lines[16].get_color() == "orange"


def test_sensor_presence_as_a_set_or_a_function_gives_the_same_pose():
    base = pm.base_joints("Sitting")
    R = pm.rotation_matrix(Z90)
    by_set, by_function = pm.copy_joints(base), pm.copy_joints(base)
    pm.rotate_leg_segment(base, by_set, "Right Thigh", R, {"Right Thigh", "Right Foot"})
    pm.rotate_leg_segment(base, by_function, "Right Thigh", R,
                          lambda p: p in ("Right Thigh", "Right Foot"))
    for name in base:
        np.testing.assert_array_equal(by_set[name], by_function[name])
    # The foot has its own sensor: only the ankle came along.
    np.testing.assert_allclose(by_set["Right Ankle"], (0, 1.0, -1.5), atol=1e-12)
    np.testing.assert_array_equal(by_set["Right Toes"], base["Right Toes"])
    with pytest.raises(ValueError):
        pm.rotate_leg_segment(base, by_set, "Left Arm", R, set())
