# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the build stamp source; leaves the file alone within the same minute.
string(TIMESTAMP stamp "%Y%m%d%H%M")
set(content "// Generated at build time.\nextern const char quorlexBuildStamp[] = \"${stamp}\";\n")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
    file(WRITE "${OUTPUT}" "${content}")
endif()
