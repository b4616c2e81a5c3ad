"""Fixed tables of the application."""

MAXCAMERAS = 5
WEBSOCKET_PORT = 8185
OUTPUT_RATES = ("60", "30", "20", "15", "12", "10", "4", "1")
POSES = ("Sitting", "Lying", "Standing")
LEG_POSITIONS = ("Left Thigh", "Left Calf", "Left Foot", "Right Thigh", "Right Calf", "Right Foot")
NUM_SLOTS = 6
# Slot numbers of the worker threads.
SLOT_CAMERA1, SLOT_CAMERA2, SLOT_LIVE_PLOT, SLOT_RECORD_PLOT, SLOT_CAMERA_FIGURES, SLOT_POLLER = range(6)

_CL_CR = ("CL", "CR")
_ALL_SIX = ("CL", "CR", "CB", "IL", "IR", "IB")

DEFAULT_SETTINGS = {
    "exercises_list": {
        "Sitting": {
            "Calibration": ("CB",),
            "Ankle-Pumps": ("CL", "CR", "CB"),
            "Heel-Raises": _ALL_SIX,
            "Toe-Taps": _ALL_SIX,
            "Ankle-Circles-In": _CL_CR,
            "Ankle-Circles-Out": _CL_CR,
            "Knee-Extensions": ("CL", "CR", "IL", "IR"),
            "Knee-Marches": _CL_CR,
        },
        "Standing": {
            "Calibration": ("CB",),
            "Toe-Raises": _ALL_SIX,
            "Heel-Raises": _CL_CR,
            "Knee-Marches": _CL_CR,
            "Hip-Abductions": _CL_CR,
            "Mini-Squats": ("CB",),
        },
        "Lying": {
            "Calibration": ("CB",),
            "Ankle-Pumps": ("CL", "CR", "CB"),
            "Ankle-Circles-In": _CL_CR,
            "Ankle-Circles-Out": _CL_CR,
            "Heel-Slides": ("CL", "CR", "CB"),
            "Straight-Leg-Raises": ("CL", "CR", "IL", "IR"),
            "Supine-Hip-Abduction": ("CL", "CR", "IL", "IR"),
            "Supine-Heel-Taps": ("CL", "CR", "CB"),
        },
    },
}
