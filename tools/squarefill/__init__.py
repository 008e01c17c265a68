"""SquareFill's tools, one package by concern: targets (the target table), options (every goal's
options and their checks), modes, errors, picture (the expected picture and the comparison),
sign (signing), boot (one QEMU boot), firmware (the firmware families and Debian's builds of
them), stick (the stick image, its results and make verify), farm (LAVA jobs, the dispatcher run,
JUnit), report (the HTML reports and the browser that tests them). The commands make runs are
thin modules under cmd/: python3 -m squarefill.cmd.run, with tools/ on the path."""
