add_library(platform_widgets OBJECT Widgets.c)
target_link_libraries(platform_widgets PRIVATE Qt6::Widgets)
