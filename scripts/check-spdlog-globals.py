#!/usr/bin/env python3
"""Keeps the library a guest in its host's process: no file of src/ uses spdlog's process-wide
state (the registry, the default logger, the global level, pattern or flush policy, the logger
factories that register). The library links the system's shared libspdlog, which a host that
uses spdlog shares; the library's own logging state is in utility/src/logging/logging.cpp.

    python3 scripts/check-spdlog-globals.py [SRC_DIR]    (default: the src/ beside this script)

Exits 1 and names every use."""

import pathlib
import re
import sys

GLOBALS = (
    "default_logger|default_logger_raw|set_default_logger|set_level|get_level|set_pattern|set_formatter"
    "|initialize_logger|register_logger|get|drop|drop_all|flush_on|flush_every|apply_all|shutdown"
    "|set_error_handler|enable_backtrace|disable_backtrace|dump_backtrace|set_automatic_registration"
    "|should_log|log|trace|debug|info|warn|error|critical"
    "|(?:stdout|stderr)_(?:color_)?(?:mt|st)|(?:basic|rotating|daily|null)_logger_(?:mt|st)"
)
USE = re.compile(r"\bspdlog::(?:" + GLOBALS + r")\s*[(<]|\bSPDLOG_(?:TRACE|DEBUG|INFO|WARN|ERROR|CRITICAL)\s*\(")


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".hpp", ".cpp", ".cc"}:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if USE.search(line):
                found.append(f"{path}:{number}: {line.strip()}")
    for line in found:
        print(line)
    if found:
        print(f"check-spdlog-globals: {len(found)} use(s) of spdlog's process-wide state in {src}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
