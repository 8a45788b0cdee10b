# The register model and its state files, shared by the component, the DFU
# stand-in and ostrel-sim.
file(GLOB _model CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/model/*.cpp ${CMAKE_CURRENT_LIST_DIR}/model/*.h)
add_library(ostrel_sim_model STATIC ${_model})
target_include_directories(ostrel_sim_model PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ostrel_sim_model PUBLIC tavelin_options tavelin_common tavelin_device Qt6::Core nlohmann_json::nlohmann_json)
set_target_properties(ostrel_sim_model PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The driver component: libostrel-sim.so beside the program.
file(GLOB _component CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/component/*.cpp ${CMAKE_CURRENT_LIST_DIR}/component/*.h)
add_library(ostrel_sim_component SHARED ${_component})
set_target_properties(ostrel_sim_component PROPERTIES OUTPUT_NAME ostrel-sim PREFIX "lib"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(ostrel_sim_component PRIVATE tavelin_options ostrel_sim_model Qt6::Widgets)
# Only the entry point leaves the component; the static parts stay inside it.
target_link_options(ostrel_sim_component PRIVATE -Wl,--exclude-libs,ALL)

# The simulated USB bus: libusb-1.0.so.0, which the system's dfu-util loads
# in place of the real one. It goes into programs built without the
# sanitizers, so it and the model code in it are built without them: a plain
# copy of the options and of the model.
add_library(ostrel_sim_plain_options INTERFACE)
target_compile_options(ostrel_sim_plain_options INTERFACE -Wall -Wextra)
target_compile_definitions(ostrel_sim_plain_options INTERFACE
    $<TARGET_PROPERTY:tavelin_options,INTERFACE_COMPILE_DEFINITIONS>)
add_library(ostrel_sim_model_plain STATIC
    ${CMAKE_CURRENT_LIST_DIR}/model/register.cpp ${CMAKE_CURRENT_LIST_DIR}/model/store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model/image.cpp ${CMAKE_CURRENT_LIST_DIR}/model/flash.cpp
    ${CMAKE_SOURCE_DIR}/src/common/codepage.cpp)
target_include_directories(ostrel_sim_model_plain PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(ostrel_sim_model_plain PUBLIC ostrel_sim_plain_options Qt6::Core nlohmann_json::nlohmann_json)
set_target_properties(ostrel_sim_model_plain PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

find_path(LIBUSB_INCLUDE_DIR libusb-1.0/libusb.h REQUIRED)
set(OSTREL_SIM_USB_DIR ${CMAKE_BINARY_DIR}/sim-usb)
add_library(ostrel_sim_usb SHARED ${CMAKE_CURRENT_LIST_DIR}/usb/libusb.cpp)
target_include_directories(ostrel_sim_usb PRIVATE ${LIBUSB_INCLUDE_DIR})
target_link_libraries(ostrel_sim_usb PRIVATE ostrel_sim_model_plain)
# One file named as the library it stands in for, with its soname; only the
# libusb calls leave it.
set_target_properties(ostrel_sim_usb PROPERTIES OUTPUT_NAME usb-1.0 PREFIX lib SUFFIX .so.0 NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${OSTREL_SIM_USB_DIR}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_options(ostrel_sim_usb PRIVATE -Wl,-soname,libusb-1.0.so.0 -Wl,--exclude-libs,ALL -Wl,--no-undefined)

# dfu-util-sim: the system's dfu-util on the simulated bus. It finds the bus
# where the build put it; the installed one (lib/tavelin/dfu-util-sim) where
# the install puts it, or the .deb's. The one in the build tree goes into the
# built-in package, where the install's folders serve an installed program.
set(_usb_installed "\"${CMAKE_INSTALL_PREFIX}/lib/tavelin/usb\",\"/usr/lib/tavelin/usb\"")
add_executable(dfu_util_sim ${CMAKE_CURRENT_LIST_DIR}/dfu/main.cpp)
set_target_properties(dfu_util_sim PROPERTIES OUTPUT_NAME dfu-util-sim)
target_compile_definitions(dfu_util_sim PRIVATE "TAVELIN_USB_SEAM_DIRS=\"${OSTREL_SIM_USB_DIR}\",${_usb_installed}")
target_link_libraries(dfu_util_sim PRIVATE tavelin_options)
add_dependencies(dfu_util_sim ostrel_sim_usb)
add_executable(dfu_util_sim_installed ${CMAKE_CURRENT_LIST_DIR}/dfu/main.cpp)
set_target_properties(dfu_util_sim_installed PROPERTIES OUTPUT_NAME dfu-util-sim
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sim-installed)
target_compile_definitions(dfu_util_sim_installed PRIVATE "TAVELIN_USB_SEAM_DIRS=${_usb_installed}")
target_link_libraries(dfu_util_sim_installed PRIVATE tavelin_options)
add_dependencies(dfu_util_sim_installed ostrel_sim_usb)

# The simulator's command-line tool.
add_executable(ostrel_sim_tool ${CMAKE_CURRENT_LIST_DIR}/tool/main.cpp)
set_target_properties(ostrel_sim_tool PROPERTIES OUTPUT_NAME ostrel-sim)
target_link_libraries(ostrel_sim_tool PRIVATE tavelin_options ostrel_sim_model)
