#include "common/numstore.h"
