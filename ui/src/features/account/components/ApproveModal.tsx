// The approval dialog lives with the account module.
export { ApproveModal, type ApproveModalProps } from "../../../modules/account/components/ApproveModal";
