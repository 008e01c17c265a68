"""A stand-in for a boot's serial log in tests of the stick boot's driver: each look at the
console shows one more piece of a scripted log."""


class ScriptedSerial:
    def __init__(self, log: list[str]) -> None:
        self.log = log
        self.looks = 0

    def console(self) -> str:
        self.looks += 1
        return self.look()

    def look(self) -> str:
        return "".join(self.log[:self.looks])

    text = look

    def arrival(self, end: int) -> tuple[float, float]:
        return 0.0, 0.0

    def tail(self) -> str:
        return ""
