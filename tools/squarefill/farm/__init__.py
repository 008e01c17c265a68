"""The farm: LAVA jobs (lavajob), a run of them by a local dispatcher (dispatch), JUnit files (junit)."""
