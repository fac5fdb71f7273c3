// The shapes the employee jobs work with: the local store's records, the service's
// templates and employee devices, and the service calls they make.

// A record of the local employees store (list_local_employees).
export interface LocalEmployee {
  device_id: string;
  agent_id: string;
  name: string;
  specialty: string;
  skills?: string[];
  // The address (lower case) of the account the employee was made for, recorded with the
  // employee in the panel's own store; absent when none was recorded.
  owner?: string;
}

// An employee template of the service (GET /employees/templates).
export interface EmployeeTemplate {
  id: string;
  name: string;
  soul_template: string;
  specialty: string;
  skills?: string[] | null;
}

// An employee device of the service (GET /devices/{id}/employees): `hostname` holds the
// id of the template it was made from.
export interface ServerEmployeeDevice {
  id: string;
  hostname: string;
  device_name: string;
}

// The service client's calls the employee jobs make, injected so tests pass fakes. A
// failed request rejects with an Error whose message is the service's text.
export interface EmployeeServiceClient {
  isAuthenticated: () => boolean;
  listDeviceEmployees: (deviceId: string) => Promise<{ employees: ServerEmployeeDevice[] }>;
  getEmployeeTemplates: () => Promise<{ templates: EmployeeTemplate[] }>;
  sendDeviceHeartbeat: (deviceId: string, body?: { status: string }) => Promise<unknown>;
  updateDevice: (deviceId: string, body: { specialty: string }) => Promise<unknown>;
}

// The native commands the employee jobs call (list, add and remove local employees,
// write the persona file, the home folder), injected the same way.
export interface EmployeeCommands {
  listLocalEmployees: () => Promise<LocalEmployee[]>;
  addLocalEmployee: (args: {
    deviceId: string;
    agentId: string;
    name: string;
    soulTemplate: string;
    specialty: string;
    skills: string[] | null;
    owner?: string;
  }) => Promise<unknown>;
  // Records the owner of the employee of that device when it has none; answers the owner
  // it now has (null: no such employee).
  setLocalEmployeeOwner: (deviceId: string, owner: string) => Promise<string | null>;
  // Removes the employee for `account` (an address); the panel refuses unless that account
  // is the employee's recorded owner.
  removeLocalEmployee: (agentId: string, account: string) => Promise<unknown>;
  writeWorkspaceTextFile: (filePath: string, content: string) => Promise<unknown>;
  getHomeDir: () => Promise<string>;
}

// An inbound message as the bridge hands it over: its id, metadata and the device it
// arrived on. The bridge decides whether the sender is one of the account's own devices.
export interface EmployeeInboxMessage {
  id: string;
  content?: string;
  metadata?: Record<string, unknown> | null;
  device_id?: string | null;
}
