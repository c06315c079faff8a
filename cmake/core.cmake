# The folders whose sources make the core library (vx_core), in the order of
# their layers. Each names its own sources in its CMakeLists.txt, the halves
# of each system by name. The main build and the clang build of fuzz/ both
# take them from here.
set(VX_CORE_DIRS base platform/os platform/http platform/shell state auth pipeline)
