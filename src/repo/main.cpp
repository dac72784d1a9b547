// kolv-repo: creates and maintains package repositories.
#include "repo/cmd/root.hpp"

int main(int argc, char** argv) { return kolv::repo::cmd::Execute(argc, argv); }
