// The approval handlers live with the account module.
export { useApproval, type Approval } from "../../modules/account/approval";
