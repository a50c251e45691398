// Compiled with the include path of one layer and one header named by the
// test (NB_LAYER_HEADER): a header of a layer below must be found, a header
// of a layer above or of a neighbour not linked must not.
#include NB_LAYER_HEADER

int main() { return 0; }
