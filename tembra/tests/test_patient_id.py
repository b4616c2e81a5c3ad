"""Patient ids name a folder and the recording files: only plain names are accepted."""
import os

import pytest

from src.utils.patient_id import create_patient_folder, patient_id_problem


@pytest.mark.parametrize("patient_id, accepted", [
    ("P01", True), ("patient-7", True), ("A_b.c", True), ("0042", True), ("x" * 64, True),
    ("", False), ("x" * 65, False),
    ("../evil", False), ("..", False), (".", False), ("a..b", False), (".hidden", False),
    ("a/b", False), ("a\\b", False), ("/abs", False), ("C:", False), ("C:\\x", False),
    ("~root", False), ("-rf", False), ("P 01", False), (" P01", False), ("P01 ", False),
    ("P01.", False), ("P*", False), ("P?", False), ("P[1]", False), ("a;b", False),
    ("a$b", False), ("a\0b", False), ("a\nb", False), ("Pé", False), ("a|b", False),
    ("a<b>", False), ('a"b', False), ("CON", False), ("nul.txt", False), ("com1", False),
    ("CONSOLE", True),
])
def test_patient_id_rules(patient_id, accepted):
    problem = patient_id_problem(patient_id)
    assert (problem is None) == accepted, problem
    if not accepted:
        assert problem.startswith(("The patient ID", f"'{patient_id}'"))


def test_folder_is_created_once_and_only_inside_the_save_folder(tmp_path):
    save = tmp_path / "save"
    save.mkdir()
    assert create_patient_folder(str(save), "P01") == os.path.join(str(save), "P01")
    assert (save / "P01").is_dir()
    with pytest.raises(FileExistsError):
        create_patient_folder(str(save), "P01")
    for bad in ("../outside", "/tmp/abs", "a/b", "*"):
        with pytest.raises(ValueError):
            create_patient_folder(str(save), bad)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["save"]
    assert sorted(p.name for p in save.iterdir()) == ["P01"]
