// The service client's calls that the employee jobs make, in the shapes they read. An
// answer without its list is a failed call, never an empty list: the sync removes an
// employee only when the listing is known to lack it.
import api from "../account/service/api";
import { isAuthenticated } from "../account/service/token";
import type { EmployeeServiceClient } from "../employees/types";

function listIn<T>(answer: unknown, key: string): T[] {
  const list = (answer as Record<string, unknown> | null)?.[key];
  if (!Array.isArray(list)) throw new Error(`Unexpected answer: no ${key} list`);
  return list as T[];
}

export const employeeService: EmployeeServiceClient = {
  isAuthenticated,
  listDeviceEmployees: async (deviceId) => ({ employees: listIn(await api.listDeviceEmployees(deviceId), "employees") }),
  getEmployeeTemplates: async () => ({ templates: listIn(await api.getEmployeeTemplates(), "templates") }),
  sendDeviceHeartbeat: (deviceId, body) => api.sendDeviceHeartbeat(deviceId, body ? { ...body } : undefined),
  updateDevice: (deviceId, body) => api.updateDevice(deviceId, { ...body }),
};
