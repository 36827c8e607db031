"""Prints the name of the running interpreter's build trees, build/<name>/:
its wheel tag (version, ABI and platform, as in cp313-cp313-linux_x86_64),
which is how pyproject.toml's build-dir names the wheel's tree too. Every tree
that finds Python is then one interpreter's, and a CMake cache made for one
never meets another."""
import sys
import sysconfig


def build_tag():
    version = f"{sys.version_info[0]}{sys.version_info[1]}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"cp{version}-cp{version}{sys.abiflags}-{platform}"


if __name__ == "__main__":
    print(build_tag())
