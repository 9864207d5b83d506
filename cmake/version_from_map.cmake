# The project's version follows the newest node of the version script: a release that exports new
# functions appends a node ZRQSMIFACE_<major>.<minor>, and that node is the version. Releases that
# export nothing new raise ZRQSM_PATCH_LEVEL in the top CMakeLists.txt instead.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/zrqsmiface.map zrqsm_nodes
     REGEX "^ZRQSMIFACE_[0-9]+(\\.[0-9]+)? {")
if(NOT zrqsm_nodes)
  message(FATAL_ERROR "cmake/zrqsmiface.map holds no node ZRQSMIFACE_<major>[.<minor>]")
endif()
list(GET zrqsm_nodes -1 zrqsm_newest_node)
string(REGEX MATCH "^ZRQSMIFACE_([0-9]+)(\\.([0-9]+))?" _ "${zrqsm_newest_node}")
set(zrqsm_node_major ${CMAKE_MATCH_1})
set(zrqsm_node_minor 0)
if(CMAKE_MATCH_3)
  set(zrqsm_node_minor ${CMAKE_MATCH_3})
endif()
set(ZRQSM_VERSION_FROM_MAP ${zrqsm_node_major}.${zrqsm_node_minor}.${ZRQSM_PATCH_LEVEL})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/zrqsmiface.map)
