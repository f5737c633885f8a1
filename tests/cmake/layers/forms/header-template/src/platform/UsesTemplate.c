#include "Template.h"
