// Empty: the target that builds the test programs' shared precompiled header
// needs a source file of its own (see tests/CMakeLists.txt).
