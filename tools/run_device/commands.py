"""A command to a program that reads its commands on its standard input
(the firmware, zarp-peer); one that has gone takes none."""


def tell(process, text):
    try:
        process.stdin.write(text + "\n")
        process.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass
