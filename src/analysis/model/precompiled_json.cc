// Empty: the target that builds the JSON library's shared precompiled header
// needs a source file of its own (see this folder's CMakeLists.txt).
