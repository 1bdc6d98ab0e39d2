// Handlers of the service control manager on the machine's service list:
// services are created with their registry key, opened (a security
// product's service the machine reports as installed springs into being
// when opened), configured, started (an own-process service becomes a new
// process of the machine), controlled, enumerated and deleted; a service's
// process runs its dispatcher, registers its control handler and reports
// its status. Service handles are small tagged blocks in the caller's heap.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

TCpuStatus Api_OpenSCManagerA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateServiceA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateServiceW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenServiceA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenServiceW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_QueryServiceConfigA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_QueryServiceConfigW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ChangeServiceConfigA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ChangeServiceConfigW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ChangeServiceConfig2A(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_StartServiceA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_StartServiceCtrlDispatcherA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegisterServiceCtrlHandlerA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegisterServiceCtrlHandlerExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetServiceStatus(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ControlService(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_QueryServiceStatus(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_QueryServiceStatusEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_DeleteService(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_EnumServicesStatusA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_EnumServicesStatusW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_EnumServicesStatusExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_EnumServicesStatusExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CloseServiceHandle(TCpuContext* cpu, std::uint64_t* arguments);
