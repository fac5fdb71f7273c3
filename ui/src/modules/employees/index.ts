// The employee jobs of the message bridge.
export * from "./types";
export * from "./localEmployees";
export { employeeCommands, type EmployeesCommands, type WorkspaceFileData } from "./employeeCommands";
export * from "./employeeSync";
export * from "./employeeNotifications";
export * from "./roleSetup";
export * from "./employeeLookups";
export { useEmployeeSync } from "./useEmployeeSync";
