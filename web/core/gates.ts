// The cards that stand in front of the article writer and the studio when the
// account may not use them.

export type LockTone = 'brand' | 'live' | 'up';
/** What a card's first button does. */
export type LockAction = 'expert-settings' | 'host-settings' | 'retry-host' | 'board';

export interface LockCardContent {
  badge: string;
  tone: LockTone;
  heading: string;
  text: string;
  /** The text is a review comment and shows in a framed box. */
  framed: boolean;
  action: { label: string; primary: boolean; does: LockAction };
}

export const EXPERT_LOCK: LockCardContent = {
  badge: '专家专属',
  tone: 'brand',
  heading: '此功能仅对认证专家（分析师）开放',
  text: '普通用户账号可使用实时看盘、量化参考、比分小窗与异动雷达；完成认证专家申请后将解锁「写分析」与主播认证入口。',
  framed: false,
  action: { label: '了解认证专家', primary: true, does: 'expert-settings' },
};

const DEFAULT_REVIEW_TEXT = '请补充近期解说场次说明与常驻推流时段后重新提交。';

export function hostLockCard(status: string, reviewComment: string | null): LockCardContent {
  switch (status) {
    case 'NONE':
      return {
        badge: '需主播认证',
        tone: 'live',
        heading: '写分析和推流是两件事',
        text: '你已是认证专家，完成主播认证后即可开播（无需重复提交专家资质）。',
        framed: false,
        action: { label: '申请开播', primary: true, does: 'host-settings' },
      };
    case 'PENDING':
    case 'RESUBMITTED':
      return {
        badge: '需主播认证 · 审核中',
        tone: 'live',
        heading: '主播认证审核中',
        text: '你的开播申请正在审核，通过后将自动解锁推流，无需重复提交。',
        framed: false,
        action: { label: '查看申请状态', primary: false, does: 'host-settings' },
      };
    case 'REJECTED':
      return {
        badge: '主播认证未通过',
        tone: 'up',
        heading: '请按审核意见补充说明后重新提交',
        text: reviewComment ? `审核意见：${reviewComment}` : DEFAULT_REVIEW_TEXT,
        framed: true,
        action: { label: '重新申请开播', primary: true, does: 'host-settings' },
      };
    default:
      return {
        badge: '状态校验失败',
        tone: 'up',
        heading: '暂时无法校验主播认证状态',
        text: '网络或服务暂不可用。为保障开播权限准确，当前已拦截推流入口，请稍后重试。',
        framed: false,
        action: { label: '重试校验', primary: true, does: 'retry-host' },
      };
  }
}
