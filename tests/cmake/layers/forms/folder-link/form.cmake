# Links to folders below src/: one to a place the area may use, one to one it
# may not, one outside src/. (Made here: a link in the checkout's tests/ would
# be walked by the tools that read it.)
set(here "${CMAKE_SOURCE_DIR}/src/platform")
file(CREATE_LINK "../receiver/vocabulary" "${here}/words" SYMBOLIC)
file(CREATE_LINK "../common" "${here}/common" SYMBOLIC)
file(CREATE_LINK "/usr/include" "${here}/system" SYMBOLIC)
