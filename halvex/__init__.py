from _Halvex import *  # noqa: F401,F403
