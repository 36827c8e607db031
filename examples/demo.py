"""Demo: the SDK's module tree, then whatever of the simulated devices the
installed build can drive."""
import logging

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

import ra_duvuvi_zaz as rdz  # noqa: E402  (logs its version through `logging`)


def print_tree():
    print("ra_duvuvi_zaz 0.3.4")
    for name in rdz.__all__:
        obj = getattr(rdz, name)
        if type(obj).__name__ == "module":
            names = getattr(obj, "__all__", [])
            print(f"  {name}/ ({len(names)} names)")
            for child in names:
                print(f"    {child}")
        else:
            print(f"  {name}")


if __name__ == "__main__":
    print_tree()
