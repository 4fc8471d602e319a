#include "routing/HelperError.h"
