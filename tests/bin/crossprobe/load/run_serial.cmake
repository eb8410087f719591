# Read by CTest after the discovered tests of this folder are added.
set_tests_properties(crossprobe_load_tests.WholeRunUnderLoad.PassesTwentyTimesInARow PROPERTIES RUN_SERIAL TRUE)
