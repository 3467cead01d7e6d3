// Translations of the console. The console is written in Chinese; in English every known Chinese
// text (longest match first) is replaced by its English text. Publishes window.tavoI18n.
(() => {
  'use strict';

  const dictionary = {
    // ---- interface catalogue ----
    '经营公司查询': 'Operating company query',
    '分页查询指定 POS 本地保存的经营公司资料。': 'Query operating companies stored locally on the selected POS, with pagination.',
    '公司编码': 'Company code',
    '公司名称': 'Company name',
    '税号': 'Tax number',
    '联系人': 'Contact person',
    '联系电话': 'Contact phone',
    '邮箱': 'Email',
    '状态：enabled / disabled': 'Status: enabled / disabled',
    '公司 ID、编码、名称': 'Company ID, code, and name',
    '税号及类型': 'Tax number and type',
    '国家、省份、城市': 'Country, province, and city',
    '地址及邮编': 'Address and postal code',
    '联系信息': 'Contact information',
    '启用状态': 'Enabled status',
    '客户公司查询': 'Customer company query',
    '分页查询指定 POS 本地保存的有效客户公司资料；不支持会触发中台同步的 asDefault:= 过滤。':
      'Query effective customer companies stored locally on the selected POS. The asDefault:= filter is unsupported because it can trigger central synchronization.',
    '邮编': 'Postal code',
    '授信额度、已用额度与欠款金额': 'Credit limit, used credit, and outstanding debt',
    '扩展数据，按 fetchParts 获取': 'Additional data requested through fetchParts',
    '零售单查询': 'Retail order query',
    '分页查询指定 POS 的本地零售单，可按需获取商品明细与付款信息。':
      'Query local retail orders on the selected POS, optionally including item lines and payments.',
    '零售单内部 ID': 'Internal retail order ID',
    '零售单号': 'Retail order number',
    '仓库 ID': 'Warehouse ID',
    '调整类型，取值沿用 POS': 'Adjustment type; values follow POS',
    '业务发生时间，可使用范围过滤': 'Business event time; supports range filters',
    '内部 ID 与零售单号': 'Internal ID and retail order number',
    '单据状态与业务状态': 'Document status and business status',
    '业务发生时间': 'Business event time',
    '商品明细，需 fetchParts=lines': 'Item lines; requires fetchParts=lines',
    '付款明细，需 fetchParts=payments': 'Payment details; requires fetchParts=payments',
    '零售单详情': 'Retail order details',
    '按内部 ID 获取零售单，返回会员最新开票信息对应的 ticketTypeId。':
      'Gets a retail order by internal ID, including ticketTypeId from the member latest invoice information.',
    '会员主顾客的本地 MatCustomer 资料；无会员、无主顾客关联或本地资料不存在时为 null。':
      'Local MatCustomer data for the member primary customer; null if there is no member, no primary association, or no local customer record.',
    '1=RUC（税务登记号），2=CÉDULA（身份证），3=PASAPORTE（护照），4=CONSUMIDOR FINAL（最终消费者），5=NO APLICA（不适用）。取会员主顾客下修改时间最新的开票信息：cif=1，nif=2，dni=3；否则会员编码 444 为 4，其余为 5。':
      '1=RUC (tax registration number), 2=CÉDULA (identity card), 3=PASAPORTE (passport), 4=CONSUMIDOR FINAL (final consumer), 5=NO APLICA (not applicable). Uses the most recently modified invoice information of the member primary customer: cif=1, nif=2, dni=3; otherwise member code 444 gives 4, all others give 5.',
    '主顾客内部 ID': 'Primary customer internal ID',
    '主顾客编码': 'Primary customer code',
    '主顾客名称': 'Primary customer name',
    '主顾客档案邮箱，与开票信息邮箱独立': 'Customer profile email; independent of the invoice email',
    '电话对象，包含 zone 区号与 number 号码': 'Phone object containing zone and number',
    '电话国际区号，保留加号': 'International calling code; preserve the plus sign',
    '电话号码，保留前导零': 'Phone number; preserve leading zeros',
    '国家 ID 与名称': 'Country ID and name',
    '省份 ID 与名称': 'Province ID and name',
    '城市 ID 与名称': 'City ID and name',
    '邮政编码': 'Postal code',
    '详细地址': 'Detailed address',
    '维护的地址文本': 'Maintained address text',
    '主顾客档案证件号码': 'Identity document number in the customer profile',
    '性别编码，取值沿用 POS': 'Gender code; values follow POS',
    '年龄段编码，取值沿用 POS': 'Age group code; values follow POS',
    '生日，格式沿用 POS': 'Birthday; format follows POS',
    '所属门店，包含 id、code、name': 'Store reference containing id, code and name',
    '创建及最后修改信息，包含 time 和操作人信息': 'Creation and last modification metadata, including time and operator information',
    '零售退货单查询': 'Retail return query',
    '分页查询指定 POS 的本地零售退货单。': 'Query retail returns stored locally on the selected POS, with pagination.',
    '退货单内部 ID': 'Internal return ID',
    '退货单号': 'Return number',
    '内部 ID 与退货单号': 'Internal ID and return number',
    '零售交易流水查询': 'Retail transaction query',
    '分页查询指定 POS 的本地零售交易流水，包含销售、退货等交易记录。':
      'Query local retail transactions on the selected POS, including sales and returns.',
    '业务单号': 'Business document number',
    'POS 设备内部 ID': 'Internal POS device ID',
    '交易类型，取值沿用 POS': 'Transaction type; values follow POS',
    '付款时间': 'Payment time',
    '业务状态': 'Business status',
    '流水 ID、单号与来源单号': 'Transaction ID, document number, and source document number',
    '设备与收银员': 'Device and cashier',
    '金额、成交金额与税额': 'Amount, deal amount, and VAT',
    '已退数量与金额': 'Returned quantity and amount',

    // ---- frames and navigation ----
    '本地服务 · ': 'Local service · ',
    'TAVO OpenAPI · 本地接口服务': 'TAVO OpenAPI · Local API service',
    '工作空间': 'Workspace',
    '设备列表': 'Devices',
    '接口列表': 'APIs',
    '调用说明': 'Invocation guide',
    '系统设置': 'Settings',
    '系统信息': 'System',
    '管理控制台': 'Management console',
    '可横向滚动': 'scrolls sideways',
    '位置': 'Location',
    '退出登录': 'Sign out',
    '重新连接': 'Reconnect',
    '重新检查': 'Check again',

    // ---- no binding ----
    '服务尚未绑定门店': 'This service is not bound to a store yet',
    '本服务还没有绑定租户和门店，绑定之前无法登录和查询。请在这台电脑上停止服务，运行绑定工具后再启动服务：':
      'The service has no tenant and store yet, so nobody can sign in or query until it is bound. On this computer, stop the service, run the binding tool, then start the service again:',
    '<租户>': '<tenant>',
    '<门店 ID>': '<store-id>',
    '<门店编码>': '<store-code>',
    '<门店名称>': '<store-name>',
    '<设备 ID>': '<remote-device-id>',
    '绑定工具与服务程序在同一目录；使用其他状态文件时加上 -state 参数。运行 tavo-openapi-bind -h 查看全部参数。':
      'The binding tool is in the same folder as the service. Add -state when the service uses another state file. Run tavo-openapi-bind -h for every option.',
    '初始设置': 'Setup',
    'Debian 软件包': 'Debian package',
    'Windows 服务（安装程序或 install.cmd）': 'Windows service (installer or install.cmd)',
    '以管理员身份在程序目录运行：': 'As administrator, in the program folder:',
    '没有 POS 可读时，给出全部参数：': 'Without a POS to read from, give every value:',
    '绑定工具从本机 POS 读取租户、门店 ID 和设备 ID；POS 在其他电脑上时写上它的地址，如 -from-pos 192.168.1.20:7506。门店编码和名称在终端上询问，或用 -store-code、-store-name 给出。':
      'The binding tool reads the tenant, the store ID and the device ID from the POS on this computer; for a POS on another computer, add its address, as in -from-pos 192.168.1.20:7506. The store code and name are asked for on the terminal, or given with -store-code and -store-name.',
    '服务尚未绑定门店，请先在本机运行 tavo-openapi-bind 绑定门店':
      'The service is not bound to a store yet. Run tavo-openapi-bind on this computer first.',

    // ---- sign-in ----
    '员工登录': 'Employee sign-in',
    '租户 ': 'Tenant ',
    ' · 门店 ': ' · Store ',
    '手机账号': 'Mobile account',
    '区号': 'Calling code',
    '选择区号': 'Choose calling code',
    '手机号': 'Mobile number',
    '历史账号': 'Saved accounts',
    '员工密码': 'Employee password',
    '显示密码': 'Show password',
    '隐藏密码': 'Hide password',
    '登录': 'Sign in',
    '区号列表为空': 'The calling-code list is empty',
    '区号获取失败，请重试': 'Could not load calling codes. Try again.',
    '重试': 'Retry',
    '删除历史账号': 'Delete saved account',
    '暂无匹配账号': 'No matching account',
    '必填': 'required',

    // ---- device page ----
    '当前门店': 'Current store',
    '刷新设备': 'Refresh devices',
    '发现设备': 'Found',
    '在线': 'Online',
    '离线': 'Offline',
    '搜索设备编号或 IP': 'Search by device code or IP',
    '最近刷新 ': 'Last refreshed ',
    '设备显示编号': 'Display code',
    '设备地址': 'Address',
    '状态': 'Status',
    '最近在线': 'Last seen',
    '响应': 'Response',
    '操作': 'Actions',
    '待确认': 'To be confirmed',
    '检测设备连接': 'Check device connection',
    '没有匹配的设备': 'No matching device',
    '请调整搜索条件': 'Adjust your search',
    '暂无 POS 设备': 'No POS devices yet',
    '当前门店尚未发现局域网 POS': 'No LAN POS has been found for this store yet',
    'Echo 成功 · ': 'Echo succeeded · ',
    '设备离线': 'Device offline',
    '设备列表已刷新': 'Device list refreshed',
    '已退出登录。OpenAPI 仍使用已保存的员工凭据查询，直到其他员工登录。':
      'Signed out. The OpenAPI keeps querying with the saved employee credential until another employee signs in.',
    '员工登录失败：': 'Employee sign-in failed: ',
    '账号或密码错误': 'Wrong account or password',
    '手机号或密码错误': 'Wrong phone number or password',
    '近一小时': 'Last hour',
    '调用次数': 'Calls',
    '失败次数': 'Failures',
    '中位响应': 'Median',
    '最近失败': 'Last failure',
    '设备无响应': 'Device did not answer',
    '设备未就绪': 'Device not ready',
    '设备响应无法识别': 'Unreadable device answer',
    '设备身份不匹配': 'Device identity does not match',
    '设备地址无效': 'Invalid device address',
    '设备拒绝认证': 'Device refused the login or token',
    '设备返回 HTTP 错误': 'Device returned an HTTP error',
    '未知原因': 'Unknown reason',

    // ---- server texts shown as they come ----
    '设备连接失败或超时': 'Device connection failed or timed out',
    '设备未就绪或响应无效': 'Device not ready or invalid response',
    '设备响应格式错误': 'Invalid device response format',
    '设备地址不是有效的局域网地址': 'The device does not have a valid LAN address',
    'POS 的租户、门店、设备身份或初始化状态不匹配': 'POS tenant, store, device identity, or initialization status does not match',
    'POS 尚未就绪': 'POS is not ready',
    '未能加入组播组，请检查网卡和 UDP 7506 防火墙；可配置 TAVO_INTERFACE':
      'Unable to join the multicast group. Check the network interface and UDP 7506 firewall rules, or configure TAVO_INTERFACE.',
    '局域网发现不可用，请检查网卡和组播防火墙': 'LAN discovery is unavailable. Check the network interface and multicast firewall rules.',
    '未找到设备': 'Device not found',

    // ---- interface pages ----
    '已开放 ': 'Available: ',
    ' 个查询接口': ' query APIs',
    'Basic 认证': 'Basic authentication',
    '接口说明': 'API reference',
    '复制接口地址': 'Copy API address',
    '认证与请求头': 'Authentication and headers',
    '参数 / 字段': 'Parameter / field',
    '类型': 'Type',
    '说明': 'Description',
    'HTTP Basic：Base64(用户名:密码)，UTF-8 编码，用户名和密码见本页上方的 HTTP Basic 认证。':
      'HTTP Basic: Base64(username:password) in UTF-8. The credentials are in HTTP Basic authentication above.',
    'HTTP Basic：Base64(用户名:密码)，UTF-8 编码，用户名和密码见调用说明页面。':
      'HTTP Basic: Base64(username:password) in UTF-8. The credentials are on the invocation guide page.',
    '设备列表中的设备显示编号，保留前导零；只查询该设备的本地数据。':
      'The display code from the device list, with leading zeros kept. Only that device’s local data is queried.',
    '请求参数': 'Request parameters',
    '扩展数据：': 'Additional data: ',
    '该接口没有扩展数据。': 'This API has no additional data.',
    '页码，从 0 开始，默认 0。': 'Zero-based page index. Default: 0.',
    '每页 1 至 1000 条，默认 100。': 'Records per page: 1 to 1000. Default: 100.',
    '过滤条件数组，每项为 {property, value}，例如 ': 'Array of filters, each {property, value}, for example ',
    '排序数组，每项为 {property, direction}，direction 为 asc 或 desc。':
      'Array of sorters, each {property, direction}; direction is asc or desc.',
    '计数方式，默认 -1 精确计数；0 至 100 为向后试探页数。':
      'Count mode. Default: -1 for an exact count; 0 to 100 specifies how many pages to probe ahead.',
    '常用过滤字段': 'Common filter fields',
    '实际支持的字段取决于 POS 版本；时间和枚举值沿用 POS 自身的约定。':
      'The fields actually supported depend on the POS version. Times and enumerations follow the POS’s own conventions.',
    '返回数据': 'Response data',
    '零售单；未找到时为 null。': 'The retail order; null if it is not found.',
    'POS 自身的业务结果；HTTP 200 时也必须检查 success。':
      'The POS’s own business result. Check success even with HTTP 200.',
    '本页记录': 'Records of this page',
    '当前页码与每页条数': 'Current page index and page size',
    '记录总数、总页数，以及是否还有更多数据': 'Total records, total pages, and whether more data follows',
    '记录字段': 'Record fields',
    '常用条件与排序': 'Common conditions and sorting',
    '普通条件之间按 AND 组合。property 由字段名加运算符组成：:= 精确匹配，:>= 大于等于，:< 小于。ID 和编码按文本传递，保留前导零。':
      'Conditions are combined with AND. A property is a field name followed by an operator: := exact match, :>= at least, :< less than. Pass IDs and codes as text, with leading zeros kept.',
    '按零售单号精确查询': 'Exact retail order number',
    '按会员 ID 查询': 'Member ID',
    '按门店编码或收银员编码查询': 'Store code or cashier code',
    '按 POS 设备内部 ID 查询': 'Internal POS device ID',
    '按业务状态查询': 'Business status',
    '付款时间范围：开始包含，结束不包含；时间带时区偏移。':
      'Payment time range: start inclusive, end exclusive; times carry a zone offset.',
    '下单时间范围：开始包含，结束不包含；时间带时区偏移。':
      'Order time range: start inclusive, end exclusive; times carry a zone offset.',
    '排序按数组顺序决定优先级；property 只写字段名，不带运算符；direction 使用小写 asc 或 desc。常用排序字段：payDate、orderDate、billId、realAmount；建议最后加上 id 作为稳定排序。':
      'Array order sets the priority of sorters. A property is the field name without an operator; direction is lower-case asc or desc. Common sort fields: payDate, orderDate, billId, realAmount. Add id last as a tie-breaker.',
    '查询示例': 'Query example',
    '主顾客字段': 'Main customer fields',
    '字段路径相对于返回数据的 data；没有值时为 null 或不返回。':
      'Field paths are relative to data in the response. Fields without a value are null or absent.',
    '响应示例': 'Response example',
    '调用示例': 'Call example',
    'HTTPS 访问': 'HTTPS access',
    'HTTPS 地址': 'HTTPS address',
    '证书 SHA-256 指纹': 'Certificate SHA-256 fingerprint',
    '有效期至': 'Valid until',
    '证书文件': 'Certificate file',
    '<CA 证书文件>': '<CA certificate file>',
    '证书为本服务自签名：把证书文件 tls-cert.pem（在状态文件所在文件夹）交给调用方，调用方核对上方指纹后用 --cacert 指定该文件；不要使用 -k 跳过校验。':
      'The certificate is self-signed by this service: give callers the certificate file tls-cert.pem (in the state file’s folder); they check the fingerprint above and name the file with --cacert. Do not skip verification with -k.',
    '证书由运维提供：调用方信任签发它的 CA 即可。': 'The certificate was provided by the operator: callers trust the CA that issued it.',
    '调用方使用 curl --cacert 指定证书文件即可校验本服务；自签名证书到期前可用 tavo-openapi -tls-renew 重新生成，然后重启服务。':
      'Callers verify this service by naming the certificate file with curl --cacert. Before a self-signed certificate expires, make a new one with tavo-openapi -tls-renew, then restart the service.',
    '复制示例': 'Copy example',
    '<密码>': '<password>',
    '<设备显示编号>': '<display code>',
    '错误响应': 'Error responses',
    '缺少 Basic 认证或用户名、密码错误': 'Basic credentials missing or wrong',
    '缺少设备显示编号、分页参数错误或 JSON 格式错误': 'Display code missing, paging parameters invalid, or malformed JSON',
    '未找到该显示编号的设备': 'No device with this display code was found',
    '同一编号对应多台在线 POS，或设备编号已变化': 'Several online POS devices share the code, or the code has changed',
    'POS 离线、未就绪、响应无效或超时': 'POS offline, not ready, invalid response, or timed out',

    // ---- invocation guide ----
    '外部程序通过 HTTP Basic 认证调用 OpenAPI。': 'Outside programs call the OpenAPI with HTTP Basic authentication.',
    '服务地址': 'Service address',
    '本机调用使用 127.0.0.1:': 'Calls from this computer use 127.0.0.1:',
    '；局域网内其他电脑使用本机 IP 和端口 ': '. Other computers on the LAN use this computer’s IP address and port ',
    'HTTP Basic 认证': 'HTTP Basic authentication',
    'Basic 用户名': 'Basic username',
    'Basic 密码': 'Basic password',
    '复制 Basic 用户名': 'Copy Basic username',
    '复制 Basic 密码': 'Copy Basic password',
    '保存认证信息': 'Save credentials',
    '这组认证信息只用于 OpenAPI，与员工登录无关；修改后请同步更新所有调用方。密码需要 6 至 256 个字符。':
      'These credentials are used only by the OpenAPI and are independent of the employee sign-in. After a change, update every caller. The password must contain 6 to 256 characters.',
    '必填请求头': 'Required headers',
    'x-device-code 设备选择': 'Device selection with x-device-code',
    '显示编号为 001 的设备，请发送 ': 'For the device with display code 001, send ',
    '本店在线设备的显示编号：': 'Display codes of this store’s online devices: ',
    '本店当前没有在线设备；设备上线后，它们的显示编号会列在这里和设备列表中。':
      'No device of this store is online now; once devices are online, their display codes are listed here and on Devices.',
    '。这里使用设备显示编号，不是内部 ID，也不是 IP。服务按编号找到设备的局域网地址，检查设备身份和在线状态后，直接查询该设备的 kavrit-pos-service，不经过任何隧道。':
      '. This is the display code, neither the internal ID nor the IP address. The service finds the device’s LAN address by the code, checks the device’s identity and online state, and queries that device’s kavrit-pos-service directly, with no tunnel.',
    '同一编号对应多台在线设备时返回 409；未发现设备返回 404；设备离线返回 503。':
      'The response is 409 if multiple online devices share a code, 404 if no device is found, or 503 if the device is offline.',
    '响应处理': 'Handling responses',
    'HTTP 200 不一定表示业务成功，请同时检查响应中的 success、code 和 message。':
      'HTTP 200 does not guarantee business success. Also check success, code and message in the response.',
    '查看接口列表': 'View APIs',
    '认证信息已更新': 'Credentials updated',
    '接口文档': 'API document',
    '下载 openapi.json': 'Download openapi.json',
    'OpenAPI 3.1 格式的接口文档，包含全部查询接口、请求头、请求体校验规则、响应结构和错误码，可导入 Postman、Apifox 等工具。':
      'The API document in OpenAPI 3.1 format: every query API, the headers, the request body rules, the response structure and the error codes. Tools such as Postman or Apifox can import it.',
    '下载使用上方已保存的 Basic 认证信息；调用方也可以带 Basic 认证直接请求 ':
      'The download uses the saved Basic credentials above; callers can also request it directly with Basic authentication: ',
    '接口文档下载失败：': 'Downloading the API document failed: ',
    '接口文档下载失败': 'Downloading the API document failed',
    '已下载 openapi.json': 'Downloaded openapi.json',

    // ---- settings ----
    '本服务绑定的门店与本机标识。': 'The store this service is bound to, and this installation’s identifier.',
    '门店绑定': 'Store binding',
    '租户 / 门店': 'Tenant / store',
    '门店编码': 'Store code',
    '本机标识': 'Installation ID',
    '更换门店请停止服务后使用 tavo-openapi-bind 重新绑定。':
      'To change the store, stop the service and bind it again with tavo-openapi-bind.',

    // ---- system ----
    '本服务的版本、运行时间、地址、文件位置与组播发现状态。':
      'This service’s version, uptime, addresses, file locations and multicast discovery status.',
    '运行状态': 'Service',
    '服务版本': 'Version',
    '运行时间': 'Uptime',
    '启动时间': 'Started at',
    '监听地址': 'Listening on',
    '文件位置': 'Files',
    '状态文件': 'State file',
    '进程日志': 'Process log',
    '标准错误输出（由服务管理器收集，例如 systemd 日志）':
      'Standard error (collected by the service manager, such as the systemd journal)',
    '标准错误输出（程序的控制台窗口）': 'Standard error (the program’s console window)',
    '访问日志': 'Access log',
    '未开启（使用 -access-log 开启）': 'Off (turn it on with -access-log)',
    '网络与发现': 'Network and discovery',
    '本机局域网地址': 'This computer’s LAN addresses',
    '未找到局域网 IPv4 地址': 'No private IPv4 address found',
    '组播发现': 'Multicast discovery',
    '尚未启动': 'Not started yet',
    '正在监听': 'Listening',
    '未在任何网卡上监听': 'Not listening on any interface',
    '指定网卡': 'Interface setting',
    '未指定，使用所有可用的局域网网卡': 'None: every available LAN interface',
    '监听网卡': 'Listening interfaces',
    '组播发现使用 UDP 7506（组 230.1.2.3）；其他电脑调用 OpenAPI 需要放行 TCP 入站端口 ':
      'Multicast discovery uses UDP 7506 (group 230.1.2.3). For other computers to call the OpenAPI, allow inbound TCP port ',
    '局域网内其他电脑的调用地址': 'Addresses for other computers on the LAN',
    '复制地址': 'Copy address',
    '本机没有其他电脑可以访问的局域网 IPv4 地址，或服务只监听本机地址（见 -listen）。':
      'This computer has no private IPv4 address other computers can reach, or the service listens on this computer only (see -listen).',

    // ---- notices and failures ----
    '已复制': 'Copied',
    '复制失败，请显示密码后手动复制': 'Copy failed. Show the password and copy it manually.',
    '服务响应无效': 'Invalid service response',
    '请求失败': 'Request failed',
    '无法连接本地服务，请确认服务正在运行': 'Cannot reach the local service. Check that it is running.',

    // ---- try it (try-it.js) ----
    '在线调试': 'Try it',
    '用已保存的 Basic 认证信息直接调用本服务的 OpenAPI；查询只读，不会修改 POS 数据。':
      'Calls this service&#39;s OpenAPI with the saved Basic credentials. Queries are read-only and change no POS data.',
    '发送请求': 'Send',
    '同一请求的代码': 'The same request in code',
    '代码中的密码是占位符，请替换为调用说明页面的 Basic 密码。':
      'The password in the code is a placeholder: replace it with the Basic password from the invocation guide.',
    '没有在线设备': 'No online device',
    '在线设备的显示编号': 'Display code of an online device',
    '过滤条件的 JSON 数组，例如 [{"property": "billId:=", "value": "TO001"}]。':
      'A JSON array of conditions, such as [{"property": "billId:=", "value": "TO001"}].',
    '排序的 JSON 数组，例如 [{"property": "id", "direction": "asc"}]。':
      'A JSON array of sort keys, such as [{"property": "id", "direction": "asc"}].',
    ' 必须是 JSON 数组': ' must be a JSON array',
    'POS 返回业务失败：': 'The POS reported a business failure: ',
    '填写参数后点击“发送请求”，结果显示在这里。': 'Fill in the members and choose Send: the answer shows here.',
    'HTTP 状态': 'HTTP status',
    '请求 ID': 'Request ID',
    '耗时': 'Time taken',
    '响应内容': 'Answer',
    '复制': 'Copy',

    // ---- punctuation left over from Chinese enumerations and sentences ----
    '、': ', ',
    '。': '.',
  };

  const errors = {
    POS_MEMBER_LOOKUP_FAILED:
      'Cannot read member invoice information from the selected POS. Check local member and primary-customer data and POS access.',
    POS_DEVICE_LOOKUP_FAILED: 'Cannot read the POS device list. Check the device connection and employee permissions.',
    INVALID_BODY: 'Invalid JSON body or fields.',
    LOCAL_STORAGE_ERROR: 'Unable to save local state. Check the data directory.',
    ORIGIN_DENIED: 'Cross-site requests are not allowed.',
    HOST_NOT_ALLOWED:
      'The console does not answer to this host name. Use this computer’s IP address or localhost, or add the name with the -allow-host option (environment variable TAVO_ALLOW_HOST).',
    RATE_LIMITED: 'Too many attempts. Please try again in a minute.',
    AUTH_REQUIRED: 'Sign in with admin and your local password.',
    EMPLOYEE_LOGIN_UNAVAILABLE: 'Cannot reach the employee login service. Check the gateway or POS connection.',
    EMPLOYEE_LOGIN_REJECTED:
      'Employee sign-in failed. Check your calling code, phone number, password and store permissions.',
    INVALID_PHONE_CREDENTIALS: 'Enter a valid calling code, phone number and password.',
    EMPLOYEE_LOGIN_INVALID_RESPONSE: 'The employee login service returned an invalid response.',
    EMPLOYEE_CONTEXT_MISMATCH: 'The employee identity, tenant or store does not match the store this service is bound to.',
    EMPLOYEE_REQUIRED: 'Sign in to the management console with an employee account first.',
    DEVICE_AUTH_BUSY: 'Device authentication is busy. Try again shortly.',
    SERVER_BUSY: 'The service is busy. Try again shortly.',
    INVALID_BASIC_USERNAME: 'Enter a valid Basic username without a colon or line break.',
    POS_AUTH_REJECTED: 'POS rejected the employee token. Sign in again or check employee access.',
    CREDENTIALS_CHANGED: 'The password has changed. Sign in again.',
    GATEWAY_NOT_CONFIGURED: 'The cloud gateway is not configured. Set the gateway address of the service.',
    DEVICE_NOT_FOUND: 'No device with this display code has been discovered.',
    DEVICE_OFFLINE: 'Device offline. Refresh Devices.',
    DEVICE_CODE_CONFLICT: 'Multiple online devices share this display code.',
    POS_UNAVAILABLE: 'Cannot connect to POS.',
    POS_NOT_READY: 'POS is not ready or returned an invalid response.',
    POS_INVALID_RESPONSE: 'Invalid POS response.',
    BASIC_REQUIRED: 'OpenAPI requires HTTP Basic authentication.',
    NOT_FOUND: 'Not found.',
    INVALID_PASSWORD: 'The password must contain 6 to 256 characters.',
    DISCOVERY_UNAVAILABLE: 'LAN discovery is unavailable. Check the network interface and multicast firewall rules.',
    DEVICE_CODE_REQUIRED: 'The x-device-code header is required.',
    DEVICE_CODE_CHANGED: 'The POS display code has changed. Refresh Devices and try again.',
    POS_TIMEOUT: 'POS query connection failed or timed out.',
    POS_RESPONSE_TOO_LARGE: 'The POS response is too large or could not be read. Narrow the query.',
    POS_HTTP_ERROR: 'The POS query returned an HTTP error.',
  };

  // One expression of every key, longest first, so that the longest key wins at each position.
  const keys = Object.keys(dictionary).sort((a, b) => b.length - a.length);
  const pattern = new RegExp(keys.map((k) => k.replace(/[\^$.*+?()[\]{}|\\]/g, '\\$&')).join('|'), 'g');

  const STORAGE_KEY = 'tavo-language';
  let language = 'zh-CN';

  function t(text) {
    const s = String(text);
    return language === 'en' ? s.replace(pattern, (match) => dictionary[match]) : s;
  }

  // Markup the console wrote itself: what html`` returns and what trusted() marks. Only markup goes
  // into a template as it stands; every other value is escaped, so no page has to remember to.
  class Markup {
    constructor(text) {
      this.text = text;
    }

    toString() {
      return this.text;
    }
  }

  const escape = (text) =>
    text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

  function insert(value) {
    if (value instanceof Markup) return value.text;
    if (Array.isArray(value)) return value.map(insert).join('');
    return value === undefined || value === null ? '' : escape(String(value));
  }

  // Template tag: the fixed parts are translated, the inserted values are not (and are escaped
  // unless they are markup themselves; an array is its items in a row).
  function html(strings, ...values) {
    let out = t(strings[0]);
    for (let i = 0; i < values.length; i++) out += insert(values[i]) + t(strings[i + 1]);
    return new Markup(out);
  }

  // Markup from a constant of the console's own that must go in untranslated.
  const trusted = (text) => new Markup(String(text));

  function setLanguage(value) {
    language = value === 'en' ? 'en' : 'zh-CN';
    document.documentElement.lang = language;
    try {
      window.localStorage.setItem(STORAGE_KEY, language);
    } catch (_) {
      // without storage the choice lasts for this page only
    }
  }

  function error(code, message) {
    if (language !== 'en') return String(message);
    // A refused sign-in says why in both languages when the reason has an English text.
    if (code === 'EMPLOYEE_LOGIN_REJECTED') {
      const why = t(String(message));
      if (why.startsWith('Employee sign-in failed: ') && !/\p{Script=Han}/u.test(why)) return why;
    }
    return Object.prototype.hasOwnProperty.call(errors, code) ? errors[code] : t(message);
  }

  function translateFields(fields) {
    return Array.isArray(fields) ? fields.map((f) => ({ ...f, description: t(f.description) })) : fields;
  }

  function catalog(items) {
    return (Array.isArray(items) ? items : []).map((item) => {
      const copy = {
        ...item,
        name: t(item.name),
        description: t(item.description),
        filters: translateFields(item.filters),
        returns: translateFields(item.returns),
      };
      if (item.customerFields) copy.customerFields = translateFields(item.customerFields);
      return copy;
    });
  }

  function initialLanguage() {
    let stored = null;
    try {
      stored = window.localStorage.getItem(STORAGE_KEY);
    } catch (_) {
      stored = null;
    }
    if (stored === 'zh-CN' || stored === 'en') return stored;
    const preferred = String(navigator.language || '').toLowerCase();
    return preferred.startsWith('zh') ? 'zh-CN' : 'en';
  }

  setLanguage(initialLanguage());

  window.tavoI18n = Object.freeze({
    t,
    html,
    trusted,
    get language() {
      return language;
    },
    setLanguage,
    error,
    catalog,
  });
})();
