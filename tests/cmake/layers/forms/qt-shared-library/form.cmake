add_library(outside_qt INTERFACE)
target_link_libraries(outside_qt INTERFACE Qt6::Widgets)
