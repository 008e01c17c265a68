"""The commands make runs, one thin module each: options parsed, the library called, the outcome printed, the status returned."""
