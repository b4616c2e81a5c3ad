"""Layout of the Main tab: camera views, sensor view and the recording controls."""
import tkinter as tk
from tkinter import ttk

from src.gui.figures import EmbeddedFigure
from src.gui.layout import keep_height
from src.gui.notice import MessageArea, Notice
from src.utils.constants import POSES


def build_main_tab(app, tab):
    for row, weight in ((0, 2), (1, 1), (2, 2)):
        tab.rowconfigure(row, weight=weight)
    tab.columnconfigure(0, weight=1)
    tab.columnconfigure(1, weight=1)

    views = ttk.LabelFrame(tab, text="Camera Views")
    views.grid(row=0, column=0, columnspan=2, sticky="nsew", padx=4, pady=4)
    views.columnconfigure(0, weight=1)
    views.columnconfigure(1, weight=1)
    views.rowconfigure(0, weight=1)
    app.front_view = EmbeddedFigure(views, (4, 3), "Front View", idle_steps=app.idle_steps)
    app.front_view.widget.grid(row=0, column=0, sticky="nsew")
    app.side_view = EmbeddedFigure(views, (4, 3), "Side View", idle_steps=app.idle_steps)
    app.side_view.widget.grid(row=0, column=1, sticky="nsew")

    cams = ttk.Frame(tab)
    cams.grid(row=1, column=0, sticky="nw", padx=4, pady=4)
    app.camera_selector1 = ttk.Combobox(cams, state="disabled", width=8, values=[])
    app.camera_selector1.grid(row=0, column=0, padx=2)
    app.camera_stream_button = ttk.Button(cams, text="Start/Stop streaming",
                                          command=app.toggle_camera_streaming)
    app.camera_stream_button.grid(row=0, column=1, padx=2)
    app.camera_selector2 = ttk.Combobox(cams, state="disabled", width=8, values=[])
    app.camera_selector2.grid(row=0, column=2, padx=2)

    left = ttk.Frame(tab)
    left.grid(row=2, column=0, sticky="nsew", padx=4, pady=4)
    left.rowconfigure(0, weight=1)
    left.columnconfigure(0, weight=1)
    vector = ttk.LabelFrame(left, text="IMU Vector View")
    vector.grid(row=0, column=0, sticky="nsew")
    vector.rowconfigure(0, weight=1)
    vector.columnconfigure(0, weight=1)
    app.imu_view = EmbeddedFigure(vector, (4, 3), "IMU Vector View", projection="3d",
                                  idle_steps=app.idle_steps)
    app.imu_view.widget.grid(row=0, column=0, sticky="nsew")

    controls = ttk.Frame(left)
    controls.grid(row=1, column=0, sticky="ew", pady=2)
    app.reset_heading_button = ttk.Button(controls, text="Reset Heading",
                                          command=app.request_heading_reset)
    app.reset_heading_button.grid(row=0, column=0, padx=2, pady=2)
    app.imu_stream_button = ttk.Button(controls, text="Start/Stop streaming",
                                       command=app.toggle_imu_streaming)
    app.imu_stream_button.grid(row=0, column=1, padx=2, pady=2)
    app.pose_selector = ttk.Combobox(controls, state="readonly", values=list(POSES), width=10)
    app.pose_selector.set(POSES[0])
    app.pose_selector.grid(row=0, column=2, padx=2, pady=2)
    app.calibrate_button = ttk.Button(controls, text="Calibrate Data", command=app.calibrate_data)
    app.calibrate_button.grid(row=1, column=0, padx=2, pady=2)
    app.show_calibrated = tk.BooleanVar(value=False)
    app.show_calibrated_check = ttk.Checkbutton(controls, text="Show Calibrated",
                                                variable=app.show_calibrated)
    app.show_calibrated_check.grid(row=1, column=1, padx=2, pady=2)
    app.sensor_notice = Notice(app, controls, lines=2).grid(row=2, column=0, columnspan=3,
                                                            padx=2)

    funcs = ttk.LabelFrame(tab, text="Functionality Buttons")
    funcs.grid(row=2, column=1, sticky="nsew", padx=4, pady=4)
    # Camera refusals: beside the camera controls, in the otherwise empty right half of their
    # row.
    app.camera_notice = Notice(app, tab, lines=2).grid(row=1, column=1, padx=4, pady=2)
    funcs.columnconfigure(1, weight=1)
    ttk.Label(funcs, text="Saving directory:").grid(row=0, column=0, sticky="w", padx=2, pady=2)
    app.save_dir_label = ttk.Label(funcs, text="", wraplength=150)
    app.save_dir_label.grid(row=0, column=1, sticky="w", padx=2, pady=2)
    app.save_to_button = ttk.Button(funcs, text="Save to...", command=app.choose_save_folder)
    app.save_to_button.grid(row=1, column=0, columnspan=2, sticky="w", padx=2, pady=2)
    ttk.Label(funcs, text="Patient ID:").grid(row=2, column=0, sticky="w", padx=2, pady=2)
    app.patient_entry = ttk.Entry(funcs, width=16)
    app.patient_entry.grid(row=2, column=1, sticky="w", padx=2, pady=2)
    app.patient_check_label = tk.Label(funcs, text="")
    app.patient_check_label.grid(row=3, column=1, sticky="w", padx=2)
    ttk.Label(funcs, text="Exercise:").grid(row=4, column=0, sticky="w", padx=2, pady=2)
    app.exercise_selector = ttk.Combobox(funcs, state="readonly", values=[], width=20)
    app.exercise_selector.grid(row=4, column=1, sticky="w", padx=2, pady=2)
    ttk.Label(funcs, text="Label ID:").grid(row=5, column=0, sticky="w", padx=2, pady=2)
    app.label_selector = ttk.Combobox(funcs, state="readonly", values=[], width=8)
    app.label_selector.grid(row=5, column=1, sticky="w", padx=2, pady=2)
    app.start_recording_button = ttk.Button(funcs, text="Start Recording",
                                            command=app.start_recording)
    app.start_recording_button.grid(row=6, column=0, padx=2, pady=6, sticky="w")
    app.stop_recording_button = ttk.Button(funcs, text="Stop Recording",
                                           command=app.stop_recording)
    app.stop_recording_button.grid(row=6, column=1, padx=2, pady=6, sticky="w")
    app.status_label = tk.Label(funcs, text="Ready for recording", bg="yellow", width=30)
    app.status_label.grid(row=7, column=0, columnspan=2, padx=2, pady=6)
    # Save results and refusals of Start Recording; a long one (the paths of rescued copies)
    # scrolls inside the box.
    app.recording_message = MessageArea(funcs)
    app.recording_message.frame.grid(row=8, column=0, columnspan=2, sticky="ew", padx=2,
                                     pady=2)

    # In a small window the figures give up height, not the controls.
    tab.update_idletasks()
    tab.rowconfigure(1, minsize=max(cams.winfo_reqheight() + 8,
                                    int(tab.rowconfigure(1)["minsize"])))
    keep_height(tab, [2], funcs, 8)
