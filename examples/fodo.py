"""Import the library and show its settings."""
import _Halvex

print("Halvex", _Halvex.HALVEX_VERSION)
