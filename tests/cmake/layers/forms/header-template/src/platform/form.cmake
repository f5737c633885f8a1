configure_file(Template.h.cmake Template.h)
