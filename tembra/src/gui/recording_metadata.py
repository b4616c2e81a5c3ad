"""Main-tab recording metadata: save folder, patient id, pose, exercise and label."""
from tkinter import filedialog

from src.gui.dialogs import modal
from src.utils.logger import get_logger
from src.utils.patient_id import ALLOWED_TEXT, create_patient_folder, patient_id_problem

logger = get_logger("src.imutembra")


class RecordingMetadataMixin:
    file_manager = None

    def _wire_recording_metadata(self):
        self.patient_entry.bind("<FocusOut>", lambda _e: self.check_patient_id())
        self.pose_selector.bind("<<ComboboxSelected>>", lambda _e: self.on_pose_selected())
        self.exercise_selector.bind("<<ComboboxSelected>>",
                                    lambda _e: self.on_exercise_selected())
        # The pose shown at start-up counts as picked: a first recording needs its exercises.
        self.on_pose_selected()

    # -- save folder ------------------------------------------------------------
    def choose_save_folder(self):
        # The dialog is modal and Tk is single-threaded: it runs on the event loop, which keeps
        # serving the window while it is open.
        folder = modal(filedialog.askdirectory, self)
        if folder is None:  # the window was closed meanwhile
            return
        logger.debug("Folder Selected: %s", folder)
        if folder:
            self.set_save_folder(folder)

    def set_save_folder(self, folder):
        from src.utils.filemanager import FileManager
        self.save_path = folder
        self.save_dir_label.configure(text=folder)
        self.file_manager = FileManager(folder)

    # -- patient id -------------------------------------------------------------
    def check_patient_id(self):
        """Runs when the entry loses the focus; reserves the id by creating its folder."""
        patient_id = self.patient_entry.get()
        if not patient_id:
            return None
        label = self.patient_check_label
        if not self.save_path:
            label.configure(text="Select a saving dir!", bg="red")
            self.patient_entry.delete(0, "end")
            return None
        problem = patient_id_problem(patient_id)
        if problem:
            # Emptied so it can never name a recording; the label says what is accepted.
            label.configure(text=f"Invalid ID! Use {ALLOWED_TEXT}.", bg="red", wraplength=160)
            logger.warning("Patient ID %r refused: %s", patient_id, problem)
            self.patient_entry.delete(0, "end")
            return None
        try:
            folder = create_patient_folder(self.save_path, patient_id)
        except FileExistsError as e:
            label.configure(text="ID already in use!", bg="orange")
            logger.warning("This patient ID already exists. Error: %s", e)
            return None
        except (OSError, ValueError) as e:
            label.configure(text="Could not create folder!", bg="orange")
            logger.error("Could not create the patient folder: %s", e)
            return None
        label.configure(text="Folder created!", bg="green")
        return folder

    # -- exercise table -----------------------------------------------------------
    def on_pose_selected(self):
        exercises = list(self.EXERCISES.get(self.pose_selector.get(), {}))
        self.exercise_selector.configure(values=exercises)
        self.exercise_selector.set(exercises[0] if exercises else "")
        self.on_exercise_selected()

    def on_exercise_selected(self):
        labels = list(self.EXERCISES.get(self.pose_selector.get(), {})
                      .get(self.exercise_selector.get(), ()))
        self.label_selector.configure(values=labels)
        self.label_selector.set(labels[0] if labels else "")
