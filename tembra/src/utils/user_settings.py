"""Settings a site may change."""

# Bluetooth addresses of the sensors to accept while scanning; empty accepts every sensor.
ADDRESS_WHITELIST = set()

# How long a sensor scan waits for a key press before it stops on its own.
SCAN_TIMEOUT_MS = 20000
