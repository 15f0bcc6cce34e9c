"""Smallest use of restiva_sdk: import it and show what it is."""
import restiva_sdk

print(f"restiva_sdk {restiva_sdk.__version__}")
