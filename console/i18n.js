// The console's labels in Chinese and English. Texts that the server returns are shown as they are.
const texts = {
  zh: {
    title: '运维工具箱', signIn: '登录', signOut: '退出', signInHint: '请通过身份服务登录', lang: 'English',
    monitor: '站点监控', analysis: '站点分析', batch: '批量下载', shutdown: '停机统计', autoUpdate: '自动升级',
    terminal: '设备终端', tasks: '任务与健康', wsState: '推送连接', connected: '已连接', disconnected: '未连接',
    connecting: '连接中', name: '名称', description: '描述', sites: '站点', save: '保存', create: '新建',
    edit: '编辑', delete: '删除', cancel: '取消', refresh: '刷新', open: '打开', panels: '面板',
    configs: '监控配置', baseInfo: '基本信息', mode: '工作模式', alarms: '告警列表', powerFlow: '功率流',
    day: '日期', start: '开始日期', end: '结束日期', sn: '序列号', progress: '进度', trigger: '触发',
    timeline: '时间线', runtime: '运行数据', options: '选项', failReasons: '失败原因', files: '文件',
    downloadZip: '下载 ZIP', download: '下载', members: '包内文件', previous: '上一页', next: '下一页',
    total: '共', week: '本周', year: '本年', dayCount: '当日停机', all: '全部', us: '美国', au: '澳大利亚',
    shutdownSites: '停机站点', packages: '升级包', cellixVersions: 'Cellix 版本', rules: '升级规则',
    specialRules: '特殊规则', workbooks: '配置表', generate: '生成配置表', type: '类型', fileName: '文件名',
    titleField: '标题', invVersions: 'INV 版本', version: '版本', remark: '备注', tovax: 'Tovax 版本',
    emsVersions: 'EMS 版本(每行 版本:备注)', updateOrder: '升级顺序', useDefault: '使用默认升级',
    devices: '已连接设备', command: '命令', send: '发送', backgroundTasks: '后台任务', health: '健康检查',
    status: '状态', retry: '重试', payload: '内容', none: '无', loading: '加载中…', saved: '已保存',
    created: '已创建', deleted: '已删除', lastModified: '修改时间',
  },
  en: {
    title: 'Operations toolbox', signIn: 'Sign in', signOut: 'Sign out', signInHint: 'Sign in with the identity service',
    lang: '中文', monitor: 'Sites monitor', analysis: 'Site analysis', batch: 'Batch download',
    shutdown: 'Shutdown statistics', autoUpdate: 'Auto-update', terminal: 'Device terminal', tasks: 'Tasks and health',
    wsState: 'Push channel', connected: 'connected', disconnected: 'disconnected', connecting: 'connecting',
    name: 'Name', description: 'Description', sites: 'Sites', save: 'Save', create: 'Create', edit: 'Edit',
    delete: 'Delete', cancel: 'Cancel', refresh: 'Refresh', open: 'Open', panels: 'Panels',
    configs: 'Monitor configurations', baseInfo: 'Base information', mode: 'Mode', alarms: 'Alarms',
    powerFlow: 'Power flow', day: 'Day', start: 'First day', end: 'Last day', sn: 'Serial', progress: 'Progress',
    trigger: 'Trigger', timeline: 'Timeline', runtime: 'Runtime', options: 'Options', failReasons: 'Reasons',
    files: 'Files', downloadZip: 'Download ZIP', download: 'Download', members: 'Members', previous: 'Previous',
    next: 'Next', total: 'Total', week: 'This week', year: 'This year', dayCount: 'Shut down that day', all: 'All',
    us: 'United States', au: 'Australia', shutdownSites: 'Shut-down sites', packages: 'Packages',
    cellixVersions: 'Cellix versions', rules: 'Rules', specialRules: 'Special rules', workbooks: 'Workbooks',
    generate: 'Generate workbook', type: 'Type', fileName: 'File name', titleField: 'Title',
    invVersions: 'INV versions', version: 'Version', remark: 'Remark', tovax: 'Tovax version',
    emsVersions: 'EMS versions (one "version:remark" a line)', updateOrder: 'Update order',
    useDefault: 'Use the default update', devices: 'Connected devices', command: 'Command', send: 'Send',
    backgroundTasks: 'Background tasks', health: 'Health', status: 'Status', retry: 'Tries', payload: 'Payload',
    none: 'none', loading: 'Loading…', saved: 'Saved', created: 'Created', deleted: 'Deleted',
    lastModified: 'Modified',
  },
};

const langKey = 'vt-console-lang';
let lang = localStorage.getItem(langKey) || (navigator.language.startsWith('zh') ? 'zh' : 'en');

export function t(key) {
  return texts[lang][key] ?? key;
}
export function currentLang() {
  return lang;
}
export function switchLang() {
  lang = lang === 'zh' ? 'en' : 'zh';
  localStorage.setItem(langKey, lang);
  document.documentElement.lang = lang;
  return lang;
}
