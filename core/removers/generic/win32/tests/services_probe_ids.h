// Resources of the services probe beside the boot images it carries.
#pragma once

#define IDR_PROBE_SMALL 112
#define IDR_PROBE_EXACT 113
