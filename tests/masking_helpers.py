"""Objects the masking tests build their data from: keys and leaves that log, fail or change
the data they are in when their str() is taken."""


class Boom:
    """A leaf or key whose str() fails."""

    def __str__(self):
        raise ValueError("boom")

    def __repr__(self):
        return "Boom()"


class Logged:
    """Appends its name to a shared log whenever its str() is taken."""

    def __init__(self, name, log, text=None):
        self.name = name
        self.log = log
        self.text = name if text is None else text

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return self is other

    def __str__(self):
        self.log.append(self.name)
        return self.text

    def __repr__(self):
        return f"Logged({self.name!r})"


class Mutator:
    """Runs `change` the first time its str() is taken."""

    def __init__(self, change, text="m"):
        self.change = change
        self.text = text
        self.done = False

    def __hash__(self):
        return id(self)

    def __str__(self):
        if not self.done:
            self.done = True
            self.change()
        return self.text
