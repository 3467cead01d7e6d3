// A minimal typed client of the OpenAPI, written against the types openapi-typescript makes from
// the served document with its default options: the test only compiles it (tsc --noEmit).
import type { components, operations } from './tavo-openapi';

type PagedQuery = components['requestBodies']['PagedQuery']['content']['application/json'];
type DetailQuery = components['requestBodies']['RetailOrderGet']['content']['application/json'];
type Answer<Id extends keyof operations> = operations[Id]['responses'][200]['content']['application/json'];

const origin = 'http://127.0.0.1:7781';
const headers = {
  Authorization: 'Basic ' + btoa('admin:password'),
  'Content-Type': 'application/json',
  'x-device-code': '01',
};

async function post<Id extends keyof operations>(path: string, body: PagedQuery | DetailQuery): Promise<Answer<Id>> {
  const res = await fetch(origin + path, { method: 'POST', headers, body: JSON.stringify(body) });
  return (await res.json()) as Answer<Id>;
}

export async function firstOrders(): Promise<string[]> {
  // Members with defaults (page, pageSize, probePages) may be left out.
  const query: PagedQuery = { page: 0, pageSize: 3 };
  const least: PagedQuery = {};
  const filtered: PagedQuery = {
    filters: [{ property: 'ocrTime:>=', value: '2024-05-01T00:00:00-05:00' }],
    sorters: [{ property: 'ocrTime', direction: 'desc' }],
    fetchParts: ['lines'],
  };
  void least;
  void filtered;
  const answer = await post<'retailorder'>('/openapi/v1/retailorder/query', query);
  if (!answer.success || !answer.data) return [];
  const more: boolean | undefined = answer.data.more;
  const count: number | undefined = answer.data.recordCount;
  void more;
  void count;
  return answer.data.records.map((r) => `${r.billId ?? ''} ${r.ocrTime ?? ''}`);
}

export async function companies(): Promise<number> {
  const answer = await post<'company'>('/openapi/v1/company/query', { pageSize: 10 });
  const names = (answer.data?.records ?? []).map((c) => (c.taxNo ?? '') + (c.name ?? ''));
  return names.length + (answer.data?.pageCount ?? 0);
}

export async function others(): Promise<number> {
  const accounts = await post<'keyaccount'>('/openapi/v1/keyaccount/query', {});
  const returns = await post<'retailreturn'>('/openapi/v1/retailreturn/query', {});
  const transactions = await post<'retailtransaction'>('/openapi/v1/retailtransaction/query', {});
  const credit = (accounts.data?.records ?? []).reduce((sum, a) => sum + (a.creditLine ?? 0), 0);
  const amounts = (transactions.data?.records ?? []).map((t) => t.amount ?? 0);
  return credit + amounts.length + (returns.data?.records.length ?? 0);
}

export async function detail(id: string): Promise<string> {
  const query: DetailQuery = { id, fetchParts: ['lines', 'payments'] };
  const answer = await post<'retailorder-get'>('/openapi/v1/retailorder/get', query);
  const order = answer.data;
  if (!order) return 'not found';
  const ticket: 1 | 2 | 3 | 4 | 5 | undefined = order.ticketTypeId;
  const customer = order.memberCustomer;
  const phone = customer?.phone ? `${customer.phone.zone ?? ''} ${customer.phone.number ?? ''}` : '';
  return `${order.billId ?? ''} ${ticket ?? ''} ${customer?.name ?? ''} ${phone}`;
}
