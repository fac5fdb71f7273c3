// The texts the phone reads about a forwarded message. They are the product's own texts:
// keep them exactly as they are.
export const BACKGROUND_ACK_TEXT = "好的，我处理一下，可能需要点时间";
export const QUEUE_NOTICE_TEXT = "智能体正在重启中，您的消息已排队，稍后会自动处理...";
export const DECRYPTION_NOTICE_TEXT = "消息解密失败，请退出对话重新进入后重试。如果问题持续，请在「设置」中重新登录。";
export const MEDIA_FAILURE_MARKER = "[用户发送了媒体文件，但处理失败。请告知用户稍后重试。]";
export const EMPTY_RESULT_TEXT = "(任务完成但内容为空)";
export const OFFLINE_TEXT = "当前的智能体不在线，请在 Panel 中重新上线智能体。";
export const BACKGROUND_ERROR_PREFIX = "任务处理失败: ";
export const NO_RESPONSE_ERROR = "Gateway returned no response";

export const EMPTY_REPLY_TEXT =
  "⚠️ AI 返回了空回复，请重试。如果问题持续，请检查桌面端 Drumvale 日志。\n\n" +
  "⚠️ AI returned an empty response. Please retry. If the issue persists, check the Panel Drumvale logs.";

export const ALLOWANCE_TEXT =
  "⚠️ 授权额度不足，无法完成此次对话。请在桌面端点击「授权」按钮增加积分授权额度。\n\n" +
  '⚠️ Insufficient allowance. Please click the "Authorize" button in Panel to increase your points allowance.';

export const RETRY_BLOCK_A = "\n\n请尝试：\n1. 重新发送刚才的消息\n2. 如果反复出现，请稍等几分钟后再试";
export const RETRY_BLOCK_B = "\n\n请尝试：\n1. 稍后重新发送消息\n2. 如果反复出现，请稍等几分钟后再试";

export const inactivityText = (idleSeconds: number): string => `连接已断开（${idleSeconds}秒无响应）。${RETRY_BLOCK_A}`;

// The acknowledgement put first into a reply when the message carries media.
export function templateAck(text: string): string | null {
  if (text.includes("image/")) return "收到，我看看图片\n";
  if (text.includes("video/")) return "收到，我看看视频\n";
  if (text.includes("audio/")) return "收到，我听一下\n";
  if (/application\/(pdf|vnd\.|msword|zip|rar)/.test(text)) return "收到，我看看文件\n";
  return null;
}

// A failed answer that the service refused for want of allowance.
export const isAllowanceFailure = (error: string): boolean => /allowance|402|Insufficient/.test(error);

const REFUSED = ["os error 10061", "Connection refused", "tcp connect error", "error trying to connect", "ECONNREFUSED"];
const RESET = ["os error 10054", "ECONNRESET", "connection reset"];

// The gateway could not be reached at all (nothing listens on its port).
export const isConnectionRefusal = (error: string): boolean => REFUSED.some((s) => error.includes(s));

// The first rule that matches wins.
const RULES: Array<{ test: (e: string) => boolean; text: (prefix: string) => string }> = [
  { test: isConnectionRefusal, text: () => OFFLINE_TEXT },
  { test: (e) => /stream timed out|no data received for \d+ seconds/i.test(e), text: (p) => `${p}连接中断，未收到 AI 的响应。${RETRY_BLOCK_A}` },
  { test: (e) => RESET.some((s) => e.includes(s)), text: (p) => `${p}网络连接中断。${RETRY_BLOCK_A}` },
  { test: (e) => /timeout|timed?\s*out/i.test(e), text: (p) => `${p}请求超时，AI 服务响应时间过长。${RETRY_BLOCK_B}` },
  { test: (e) => /rate.?limit|429|too many requests/i.test(e), text: (p) => `${p}请求过于频繁，请等待几秒后再试。` },
  { test: (e) => /登录已过期|token expired/i.test(e), text: (p) => `${p}登录已过期，请在设置中重新登录。` },
  { test: (e) => /登录凭证无效|invalid token|未登录/i.test(e), text: (p) => `${p}登录凭证无效，请重新登录。` },
  { test: (e) => /401|403|unauthorized|forbidden|invalid.*key/i.test(e), text: (p) => `${p}AI 服务认证失败，请在设置中检查登录状态或 API 密钥。` },
  { test: (e) => /insufficient.*point|积分不足|余额不足|积分未授权|授权额度不足/i.test(e), text: (p) => `${p}积分不足或未授权，请充值或授权后重试。` },
  { test: (e) => /overloaded|503|capacity|server.*unavailable/i.test(e), text: (p) => `${p}AI 服务暂时繁忙，请稍后重试。` },
];

export const ERROR_CUT = 120;

// The user's text for a gateway or service error.
export function friendlyGatewayError(error: string, prefix = ""): string {
  const rule = RULES.find((r) => r.test(error));
  if (rule) return rule.text(prefix);
  return prefix + (error.length > ERROR_CUT ? `${error.slice(0, ERROR_CUT)}...` : error);
}

