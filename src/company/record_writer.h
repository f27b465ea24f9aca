#pragma once
// The writers of the company list's records, for the stored and the
// listed forms alike. A listing of hundreds of companies is one text
// written in place through the JSON writer, without a JSON tree to copy
// and free.

#include "base/json.h"

namespace qv::company::record {

// One company year (CompanyExercise, ListedExercise) as its JSON object.
template <class E>
void WriteExercise(base::JSONWriter& w, const E& e) {
  w.BeginObject().Key("company_id").Int(e.CompanyID).Key("ejercicio").Int(e.Ejercicio);
  w.Key("plan_contable").String(e.PlanContable);
  if (!e.CreatedAt.empty()) w.Key("created_at").String(e.CreatedAt);
  w.EndObject();
}

// One company (Summary, ListedCompany) as its JSON object.
template <class S>
void WriteCompany(base::JSONWriter& w, const S& s) {
  w.BeginObject().Key("id").Int(s.ID).Key("ruc").String(s.RUC).Key("razon_social").String(s.BusinessName);
  w.Key("usuario_sol").String(s.SOLUsername).Key("client_id").String(s.ClientID).Key("regimen").String(s.Regimen);
  w.Key("regimen_beneficios").String(s.RegimenBeneficios).Key("plan_contable").String(s.PlanContable);
  w.Key("ejercicio").Int(s.Ejercicio).Key("whatsapp").String(s.Whatsapp).Key("ult_digito").String(s.UltDigito);
  w.Key("seleccionada").Bool(s.Selected).Key("tiene_credenciales").Bool(s.HasCredentials);
  w.Key("estado_token").Int(s.EstadoToken).Key("token_texto").String(s.TokenTexto);
  w.Key("vence_sire").String(s.VenceSire).Key("vence_pdt").String(s.VencePdt).Key("estado").String(s.Estado);
  w.Key("declarado").Bool(s.Declarado);
  if (!s.FuenteDeclaracion.empty()) w.Key("fuente_declaracion").String(s.FuenteDeclaracion);
  if (!s.DetalleDeclaracion.empty()) w.Key("detalle_declaracion").String(s.DetalleDeclaracion);
  if (s.SOLRechazada) w.Key("sol_rechazada").Bool(true);
  if (!s.Ejercicios.empty()) {
    w.Key("ejercicios").BeginArray();
    for (const auto& e : s.Ejercicios) WriteExercise(w, e);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace qv::company::record
