// kolv-builder: builds package files from package directories.
#include "builder/cmd/root.hpp"

int main(int argc, char** argv) { return kolv::builder::cmd::Execute(argc, argv); }
