// KasteloAPI: the automation server, reached by scripts over the D-Bus session bus.
#include "api/ApiMain.h"

int main(int argc, char** argv)
{
    return kastelo::api::ApiProgramMain(argc, argv);
}
