#!/usr/bin/env python3
"""Turns the API description (YAML) into JSON and into a C++ source that holds that JSON.

    openapi_embed.py IN.yaml OUT.json OUT.cpp

Run by the build (src/CMakeLists.txt); needs PyYAML (Debian python3-yaml). The server serves the
embedded JSON at /swagger/doc.json, and the unit tests read the same bytes.
"""
import json
import sys

import yaml


def main(src: str, out_json: str, out_cpp: str) -> None:
    with open(src, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    text = json.dumps(doc, ensure_ascii=False, indent=1) + "\n"
    data = text.encode("utf-8")
    with open(out_json, "wb") as f:
        f.write(data)
    # A byte array rather than a string literal: compilers limit the length of one literal. Bytes are
    # written as signed values so that they fit a plain char wherever it is signed.
    rows = [", ".join(str(b - 256 if b > 127 else b) for b in data[i:i + 32]) for i in range(0, len(data), 32)]
    with open(out_cpp, "w", encoding="ascii") as f:
        f.write("// Generated from src/routes/openapi.yaml by tools/openapi_embed.py; do not edit.\n")
        f.write('#include "routes/openapi.hpp"\n\nnamespace routes {\n\nnamespace {\n')
        f.write(f"constexpr char kOpenApiJson[{len(data)}] = {{\n")
        f.write(",\n".join(rows))
        f.write("};\n}  // namespace\n\n")
        f.write("std::string_view OpenApiJson() { return {kOpenApiJson, sizeof kOpenApiJson}; }\n\n")
        f.write("}  // namespace routes\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
