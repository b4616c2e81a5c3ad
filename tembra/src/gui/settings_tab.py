"""Layout of the Settings tab: sensor, camera and stream controls and the log terminal."""
import logging
import tkinter as tk
from tkinter import ttk

from src.gui.notice import Notice
from src.utils.constants import LEG_POSITIONS, OUTPUT_RATES
from src.utils.gui_terminal import LogTab
from src.utils.logger import AsciiFormatter, OwnLinesFilter


def build_settings_tab(app, tab, entry_logger_name):
    tab.columnconfigure(2, weight=1)
    tab.rowconfigure(4, weight=1)

    control = ttk.LabelFrame(tab, text="IMU Sensor Control")
    control.grid(row=0, column=0, sticky="nsew", padx=4, pady=4)
    app.rate_selector = ttk.Combobox(control, values=list(OUTPUT_RATES), width=6)
    app.rate_selector.set(OUTPUT_RATES[0])
    app.rate_selector.grid(row=0, column=0, padx=2, pady=2, sticky="w")
    app.connect_button = ttk.Button(control, text="Connect Sensors", command=app.press_connect)
    app.connect_button.grid(row=1, column=0, padx=2, pady=2, sticky="ew")
    app.disconnect_button = ttk.Button(control, text="Disconnect Sensors",
                                       command=app.disconnect_sensors)
    app.disconnect_button.grid(row=2, column=0, padx=2, pady=2, sticky="ew")
    app.sync_button = ttk.Button(control, text="Sync Sensors", command=app.press_sync)
    app.sync_button.grid(row=3, column=0, padx=2, pady=2, sticky="ew")
    app.sensor_control_notice = Notice(app, control, lines=2).grid(row=4, column=0, padx=2)

    config = ttk.LabelFrame(tab, text="IMU Sensors Configuration")
    config.grid(row=2, column=0, sticky="nsew", padx=4, pady=4)
    app.imu_comboboxes = []
    for i, position in enumerate(LEG_POSITIONS):
        ttk.Label(config, text=f"{position}:").grid(row=i, column=0, sticky="w", padx=2, pady=1)
        selector = ttk.Combobox(config, values=["None"], state="disabled", width=10)
        selector.set("None")
        selector.grid(row=i, column=1, padx=2, pady=1)
        app.imu_comboboxes.append(selector)
    app.lock_button = ttk.Button(config, text="Lock configuration",
                                 command=app.lock_configuration)
    app.lock_button.grid(row=len(LEG_POSITIONS), column=0, padx=2, pady=4)
    app.unlock_button = ttk.Button(config, text="Unlock configuration",
                                   command=app.unlock_configuration)
    app.unlock_button.grid(row=len(LEG_POSITIONS), column=1, padx=2, pady=4)
    app.configuration_notice = Notice(app, config, lines=2).grid(
        row=len(LEG_POSITIONS) + 1, column=0, columnspan=2, padx=2)

    app.imu_status_frame = ttk.LabelFrame(tab, text="IMU Sensors Status")
    app.imu_status_frame.grid(row=2, column=1, sticky="nsew", padx=4, pady=4)

    cams = ttk.LabelFrame(tab, text="Camera Sensor Status")
    cams.grid(row=0, column=1, sticky="nsew", padx=4, pady=4)
    app.read_cameras_button = ttk.Button(cams, text="Read Cameras", command=app.read_cameras)
    app.read_cameras_button.grid(row=0, column=0, padx=2, pady=2)
    app.disconnect_cameras_button = ttk.Button(cams, text="Disconnect Cameras",
                                               command=app.disconnect_cameras)
    app.disconnect_cameras_button.grid(row=0, column=1, padx=2, pady=2)
    app.camera_status_frame = cams
    # Below the camera rows (one per working camera, from row 1 on).
    app.camera_status_notice = Notice(app, cams, lines=2).grid(row=99, column=0, columnspan=2,
                                                               padx=2)

    ws = ttk.LabelFrame(tab, text="WebSocket Live Streaming")
    ws.grid(row=1, column=1, sticky="nsew", padx=4, pady=4)
    app.websocket_var = tk.BooleanVar(value=False)
    app.websocket_check = ttk.Checkbutton(ws, text="Enable WebSocket server",
                                          variable=app.websocket_var,
                                          command=app.toggle_websocket)
    app.websocket_check.grid(row=0, column=0, columnspan=2, sticky="w", padx=2, pady=2)
    ttk.Label(ws, text="Status:").grid(row=1, column=0, sticky="w", padx=2)
    app.websocket_status_label = tk.Label(ws, text="Stopped", fg="red")
    app.websocket_status_label.grid(row=1, column=1, sticky="w", padx=2)
    ttk.Label(ws, text="Clients:").grid(row=2, column=0, sticky="w", padx=2)
    app.websocket_clients_label = tk.Label(ws, text="0")
    app.websocket_clients_label.grid(row=2, column=1, sticky="w", padx=2)
    ttk.Label(ws, text="URL:").grid(row=3, column=0, sticky="w", padx=2)
    app.websocket_url_label = tk.Label(ws, text=f"ws://localhost:{app.websocket_port}", fg="blue")
    app.websocket_url_label.grid(row=3, column=1, sticky="w", padx=2)

    term = ttk.LabelFrame(tab, text="Terminal")
    term.grid(row=0, column=2, rowspan=5, columnspan=5, sticky="nsew", padx=4, pady=4)
    app.terminal = LogTab(term)
    app.terminal.pack(fill=tk.BOTH, expand=True)
    _wire_terminal(app.terminal, entry_logger_name)


def _wire_terminal(terminal, entry_logger_name):
    handler = terminal.get_handler()
    handler.setLevel(logging.NOTSET)
    formatter = None
    for h in logging.getLogger(entry_logger_name).handlers:
        if h.formatter is not None:
            formatter = h.formatter
            break
    handler.setFormatter(formatter or AsciiFormatter())
    handler.addFilter(OwnLinesFilter({entry_logger_name}))
    root = logging.getLogger()
    if handler not in root.handlers:
        root.addHandler(handler)
    if root.level > logging.DEBUG or root.level == logging.NOTSET:
        root.setLevel(logging.DEBUG)
