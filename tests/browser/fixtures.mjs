// Console answers for pictures of the workspace when the running service lacks an endpoint; the
// shapes are those of the service's own answers.
const field = (name, type, description) => ({ name, type, description });
const orderFilters = [
  field('id', 'string', '零售单内部 ID'),
  field('billId', 'string', '零售单号'),
  field('warehouse.id', 'string', '仓库 ID'),
  field('adjustType', 'string', '调整类型，取值沿用 POS'),
  field('ocrTime', 'datetime', '业务发生时间，可使用范围过滤'),
];
const orderReturns = [
  field('id / billId', 'string', '内部 ID 与零售单号'),
  field('state / bizState', 'string', '单据状态与业务状态'),
  field('ocrTime', 'datetime', '业务发生时间'),
  field('lines', 'array', '商品明细，需 fetchParts=lines'),
  field('payments', 'array', '付款明细，需 fetchParts=payments'),
];

export const interfaces = [
  {
    id: 'company', name: '经营公司查询', path: '/openapi/v1/company/query', posPath: '/v1/{tenant}/company/query',
    description: '分页查询指定 POS 本地保存的经营公司资料。',
    filters: [field('code', 'string', '公司编码'), field('name', 'string', '公司名称'), field('taxNo', 'string', '税号'),
      field('state', 'string', '状态：enabled / disabled')],
    returns: [field('id / code / name', 'string', '公司 ID、编码、名称'), field('taxNo / taxNoType', 'string / object', '税号及类型'),
      field('contactPerson / contactPhone / email', 'string', '联系信息')],
    fetchParts: [],
  },
  {
    id: 'keyaccount', name: '客户公司查询', path: '/openapi/v1/keyaccount/query', posPath: '/kv/{tenant}/keyaccount/query',
    description: '分页查询指定 POS 本地保存的有效客户公司资料；不支持会触发中台同步的 asDefault:= 过滤。',
    filters: [field('code', 'string', '公司编码'), field('contractPhone', 'string', '联系电话')],
    returns: [field('creditLine / useCreditLine / debtAmount', 'number', '授信额度、已用额度与欠款金额'),
      field('customers / channels / address / invoiceInfos / lastOrder', 'array / object', '扩展数据，按 fetchParts 获取')],
    fetchParts: ['customers', 'channels', 'address', 'invoiceInfos', 'lastOrder'],
  },
  {
    id: 'retailorder', name: '零售单查询', path: '/openapi/v1/retailorder/query', posPath: '/v1/{tenant}/retailorder/query',
    description: '分页查询指定 POS 的本地零售单，可按需获取商品明细与付款信息。',
    filters: orderFilters, returns: orderReturns, fetchParts: ['lines', 'payments', 'actionLogs', 'logisticsInfos'],
  },
  {
    id: 'retailorder-get', name: '零售单详情', path: '/openapi/v1/retailorder/get', posPath: '/v1/{tenant}/retailorder/get',
    description: '按内部 ID 获取零售单，返回会员最新开票信息对应的 ticketTypeId。',
    filters: orderFilters,
    returns: [
      field('memberCustomer', 'object / null', '会员主顾客的本地 MatCustomer 资料；无会员、无主顾客关联或本地资料不存在时为 null。'),
      field('ticketTypeId', 'integer', '1=RUC（税务登记号），2=CÉDULA（身份证），3=PASAPORTE（护照），4=CONSUMIDOR FINAL（最终消费者），5=NO APLICA（不适用）。取会员主顾客下修改时间最新的开票信息：cif=1，nif=2，dni=3；否则会员编码 444 为 4，其余为 5。'),
      ...orderReturns,
    ],
    fetchParts: ['lines', 'payments', 'actionLogs', 'logisticsInfos'],
    customerFields: [
      field('memberCustomer.id', 'string', '主顾客内部 ID'),
      field('memberCustomer.phone.zone', 'string / null', '电话国际区号，保留加号'),
      field('memberCustomer.countryId / memberCustomer.countryName', 'string / null', '国家 ID 与名称'),
      field('memberCustomer.createInfo / memberCustomer.lastModifyInfo', 'object / null', '创建及最后修改信息，包含 time 和操作人信息'),
    ],
    responseExample: JSON.stringify({ success: true, code: 0, data: { id: 'ro-1-0001', billId: 'TO001', ticketTypeId: 3,
      memberCustomer: { id: 'c-0001', code: 'C0001', name: 'María Andrade', phone: { zone: '+593', number: '0991234567' } },
      lines: [], payments: [] } }, null, 2),
  },
  {
    id: 'retailreturn', name: '零售退货单查询', path: '/openapi/v1/retailreturn/query', posPath: '/v1/{tenant}/retailreturn/query',
    description: '分页查询指定 POS 的本地零售退货单。',
    filters: [field('id', 'string', '退货单内部 ID'), field('billId', 'string', '退货单号'), field('ocrTime', 'datetime', '业务发生时间')],
    returns: [field('id / billId', 'string', '内部 ID 与退货单号')], fetchParts: [],
  },
  {
    id: 'retailtransaction', name: '零售交易流水查询', path: '/openapi/v1/retailtransaction/query',
    posPath: '/v1/{tenant}/retailTransaction/query',
    description: '分页查询指定 POS 的本地零售交易流水，包含销售、退货等交易记录。',
    filters: [field('billId', 'string', '业务单号'), field('payDate', 'datetime', '付款时间')],
    returns: [field('amount / dealAmount / vatTax', 'number', '金额、成交金额与税额')],
    fetchParts: ['payments', 'payments.payWay', 'labels', 'pos.displayCode', 'remark', 'sourceRefBill', 'taxControlCert'],
  },
];

const now = () => new Date().toISOString();
export const devices = () => [
  { deviceId: 'pos-0003', ip: '127.0.0.3', port: 7506, deviceCode: '', tenant: 'demo', storeId: '1001', online: false,
    lastSeen: '0001-01-01T00:00:00Z', checkedAt: now(), latencyMs: 0, error: 'POS 的租户、门店、设备身份或初始化状态不匹配' },
  { deviceId: 'pos-0001', ip: '127.0.0.1', port: 7506, deviceCode: '01', tenant: 'demo', storeId: '1001', online: true,
    lastSeen: now(), checkedAt: now(), latencyMs: 3 },
  { deviceId: 'pos-0002', ip: '192.168.10.42', port: 7506, deviceCode: '02', tenant: 'demo', storeId: '1001', online: true,
    lastSeen: now(), checkedAt: now(), latencyMs: 12 },
  { deviceId: 'pos-0004', ip: 'fd00:10::4', port: 7506, deviceCode: '04', tenant: 'demo', storeId: '1001', online: false,
    lastSeen: now(), checkedAt: now(), latencyMs: 9, error: 'POS 尚未就绪' },
  { deviceId: 'pos-0009', ip: '127.0.0.9', port: 7506, deviceCode: '09', tenant: 'demo', storeId: '1001', online: false,
    lastSeen: '0001-01-01T00:00:00Z', checkedAt: now(), latencyMs: 0, error: '设备连接失败或超时' },
];

export const employeeSummary = { code: 'E1001', id: 'emp-1001', loginId: '+86-13800000001', name: '张伟', phone: '13800000001', zone: '+86' };
