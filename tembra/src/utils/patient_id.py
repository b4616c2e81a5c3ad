"""Patient ids: they name a folder and start every recording's file names."""
import os
import re

MAX_LENGTH = 64
ALLOWED_TEXT = "letters, digits, '-', '_' and '.'"
_ALLOWED = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
# Names Windows keeps for devices, whatever the extension.
_RESERVED = {"CON", "PRN", "AUX", "NUL", *(f"COM{i}" for i in range(1, 10)),
             *(f"LPT{i}" for i in range(1, 10))}


def patient_id_problem(patient_id):
    """Why the id cannot name a folder and files, or None when it can.

    Only a plain name is accepted: no separators, no "..", nothing a shell or a file-name
    pattern would read specially (* ? [ ] and the like), no leading dot or dash.
    """
    if not patient_id:
        return "The patient ID is empty."
    if len(patient_id) > MAX_LENGTH:
        return f"The patient ID is longer than {MAX_LENGTH} characters."
    if ".." in patient_id:
        return "The patient ID must not contain '..'."
    if not _ALLOWED.fullmatch(patient_id):
        return f"The patient ID may use only {ALLOWED_TEXT}, starting with a letter or digit."
    if patient_id.endswith("."):
        return "The patient ID must not end with '.'."
    if patient_id.split(".")[0].upper() in _RESERVED:
        return f"'{patient_id}' is a reserved device name."
    return None


def create_patient_folder(save_path, patient_id):
    """Creates save_path/patient_id, which must not exist; returns its path.

    Raises ValueError for an id that is not a plain name (nothing is created) and OSError
    (FileExistsError when the id is taken) from the file system.
    """
    problem = patient_id_problem(patient_id)
    if problem:
        raise ValueError(problem)
    folder = os.path.join(save_path, patient_id)
    # The rules above already keep it inside; this guards against a rule slipping.
    if os.path.dirname(os.path.abspath(folder)) != os.path.abspath(save_path):
        raise ValueError("The patient folder would lie outside the save folder.")
    os.mkdir(folder)
    return folder
