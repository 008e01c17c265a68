"""The stick: its image (image), the make stick command's work (build), the results reader and make verify (verify), the screen check (screencheck)."""
