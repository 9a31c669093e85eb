# Copies IN to OUT with every "@TARNEL_VENDOR_HOST@" replaced by HOST (run by
# app/webui/CMakeLists.txt at build time). Nothing else in the file changes.
file(READ ${IN} text)
string(REPLACE "@TARNEL_VENDOR_HOST@" "${HOST}" text "${text}")
file(WRITE ${OUT} "${text}")
