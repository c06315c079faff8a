// Runs readHead + ClassifyXML over the real-world fiscal XML files in the
// shared corpus and compares every verdict with the table below.
//
// The table was derived from the marker table alone, not from ClassifyXML:
// for each file, the first marker row whose text occurs within the file's
// first 2,048 bytes, checked by reading the heads. Where that verdict
// differs from the judgement column of SOURCES.tsv (what the file really
// is), a comment says why.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "pipeline/classify.h"

namespace vx {
namespace {

struct Expected {
  const char* path;  // relative to the corpus folder
  XMLCategory category;
  std::string_view label;
};

// clang-format off
const Expected kExpected[] = {
    {"nfe/nfe_v4.00.xsd.xml", CategoryDocument, "NFe"},
    // SOURCES.tsv says document; no marker in the head (root nfe:NFe)
    {"nfe/nfe_v4.00_PL_009q.xml", CategoryOther, "OUTROS"},
    {"nfe/nfe_v4.00_PL_010C_cnpjalfa.xml", CategoryDocument, "NFe"},
    {"nfe/procNFe_PL_010C_cnpjalfa.xml", CategoryDocument, "NFe"},
    {"nfe/procNFe_v4.00.xsd.xml", CategoryDocument, "NFe"},
    {"nfe/nfe.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_epec.xml", CategoryDocument, "NFe"},
    {"nfe/2017nfe_antiga_v310.xml", CategoryDocument, "NFe"},
    {"nfe/2017protocoled.xml", CategoryDocument, "NFe"},
    {"nfe/2017signed.xml", CategoryDocument, "NFe"},
    {"nfe/NFe.xml", CategoryDocument, "NFe"},
    {"nfe/nfce.xml", CategoryDocument, "NFe"},
    {"nfe/nfce_com_qrcode.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_4.0.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_layout4.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_layout4_com_prot.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_layout4_contingencia_sem_assinatura.xml", CategoryDocument, "NFe"},
    {"nfe/signNFe_modelo_65.xml", CategoryDocument, "NFe"},
    {"nfe/exemplo_xml_envia_lote_modelo_55.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_v310.xml", CategoryDocument, "NFe"},
    {"nfe/NFCeHom2.xml", CategoryDocument, "NFe"},
    {"nfe/NFCeProd1.xml", CategoryDocument, "NFe"},
    {"nfe/cancelada_55_new.xml", CategoryDocument, "NFe"},
    {"nfe/mod55-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/mod55-nfe_2.xml", CategoryDocument, "NFe"},
    {"nfe/mod55-nfe_5.xml", CategoryDocument, "NFe"},
    {"nfe/nfce111.xml", CategoryDocument, "NFe"},
    {"nfe/nfce112.xml", CategoryDocument, "NFe"},
    {"nfe/sped-da_nfe.xml", CategoryDocument, "NFe"},
    {"nfe/mod55-nfe-veiculo-v110.xml", CategoryDocument, "NFe"},
    {"nfe/nfe-ibscbstot.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_com_12_duplicatas.xml", CategoryDocument, "NFe"},
    {"nfe/11101284613439000180550010000004881093997017-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/35101158716523000119550010000000011003000000-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/35150300822602000124550010009923461099234656-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/exemploNFCe.xml", CategoryDocument, "NFe"},
    {"nfe/xml-problema-qrcode.xml", CategoryDocument, "NFe"},
    {"nfe/11101284613439000180550010000004881093997017-nfeCancNFe.xml", CategoryDocument, "NFe"},
    {"nfe/11101284613439000180550010000004881093997017-nfeRetEvento.xml", CategoryDocument, "NFe"},
    {"nfe/35150158716523000119550010000000071000000076-protNFe.xml", CategoryDocument, "NFe"},
    {"nfe/43141087235172000122550010008660511960855863.xml", CategoryDocument, "NFe"},
    {"nfe/xml-sujo.xml", CategoryDocument, "NFe"},
    {"nfe/35080599999090910270550010000000015180051273-NFe.xml", CategoryDocument, "NFe"},
    {"nfe/35090671780456000160550010000000010000000017-NFe.xml", CategoryDocument, "NFe"},
    {"nfe/nfe1.xml", CategoryDocument, "NFe"},
    {"nfe/digest_invalido.xml", CategoryDocument, "NFe"},
    {"nfe/26180875335849000115550010000016871192213331-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/35180834128745000152550010000476861118934859-nfe.xml", CategoryDocument, "NFe"},
    {"nfe/42210775277525000178550030000266631762885493-procNFe.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_reforma_tributaria.xml", CategoryDocument, "NFe"},
    {"nfe/NFe35200159594315000157550010000000012062777161.xml", CategoryDocument, "NFe"},
    {"nfe/nfce_contingencia.xml", CategoryDocument, "NFe"},
    {"nfe/procNFe.xml", CategoryDocument, "NFe"},
    {"nfe/NFe35200181583054000129550010000000052062777166.xml", CategoryDocument, "NFe"},
    {"nfe/NFe35200681583054000129550010000000012760018057-nf-e.xml", CategoryDocument, "NFe"},
    {"nfe/NFe35210681583054000129550010000000021760023175.xml", CategoryDocument, "NFe"},
    {"nfe/nota.xml", CategoryDocument, "NFe"},
    {"nfe/notaprocessada.xml", CategoryDocument, "NFe"},
    {"nfe/nfe_nfe1.xml", CategoryDocument, "NFe"},
    {"nfe/nota_assinada.xml", CategoryDocument, "NFe"},
    {"cte/cte_v4.00.xml", CategoryDocument, "CTe"},
    {"cte/cte_v4.00_RTC.xml", CategoryDocument, "CTe"},
    {"cte/cteOS_v4.00.xml", CategoryDocument, "CTe"},
    {"cte/cteSimp_v4.00_RTC.xml", CategoryDocument, "CTe"},
    {"cte/cte_v200.xml", CategoryDocument, "CTe"},
    {"cte/43160981450900000132570010000000111000000100-cte.xml", CategoryDocument, "CTe"},
    {"cte/cte.xml", CategoryDocument, "CTe"},
    {"cte/24210231626841000132570010000007811746401259.xml", CategoryDocument, "CTe"},
    {"cte/41200679549135000160570260000000141828508111-procCancCTe.xml", CategoryDocument, "CTe"},
    {"cte/cte_hom_com_prot.xml", CategoryDocument, "CTe"},
    {"cte/cte_hom_prot_canc.xml", CategoryDocument, "CTe"},
    {"cte/cte_hom_sem_prot.xml", CategoryDocument, "CTe"},
    {"cte/sped-da_cte_hom_com_prot.xml", CategoryDocument, "CTe"},
    {"cte/0008-cte.xml", CategoryDocument, "CTe"},
    {"cte/35121268252816000146570010000016161002008470-procCte.xml", CategoryDocument, "CTe"},
    {"cte/35170799999999999999670000000000261309301440-cte-of.xml", CategoryDocument, "CTe"},
    {"cte/35190602427026001207570040000522031000522035-cte-multimodal.xml", CategoryDocument, "CTe"},
    {"cte/43120178408960000182570010000000041000000047-cte.xml", CategoryDocument, "CTe"},
    {"cte/51160624686092000173570010000000031000000020-cte.XML", CategoryDocument, "CTe"},
    {"cfe/cfecanc-autorizado.xml", CategoryDocument, "CFeCanc"},
    // SOURCES.tsv says message; the head holds <CFeCanc (root CFeCanc)
    {"cfe/cfecanc.xml", CategoryDocument, "CFeCanc"},
    {"cfe/cfe-autorizado.xml", CategoryDocument, "CFe"},
    // SOURCES.tsv says message; the head holds <CFe (root CFe)
    {"cfe/cfe.xml", CategoryDocument, "CFe"},
    {"cfe/cfe-teste-assinado.xml", CategoryDocument, "CFe"},
    // SOURCES.tsv says message; the head holds <CFe (root CFe)
    {"cfe/cfe-teste.xml", CategoryDocument, "CFe"},
    {"cfe/cfe_cancelamento.xml", CategoryDocument, "CFeCanc"},
    {"cfe/cfe_venda.xml", CategoryDocument, "CFe"},
    // SOURCES.tsv says document; no marker in the head (root NFSe)
    {"nfse/ConsultarNFSeEnvio-ped-sitnfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root pedRegEvento)
    {"nfse-messages/CancelarNFSe-ped-cannfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root DPS)
    {"nfse-messages/dps-regime-normal.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root DPS)
    {"nfse-messages/dps-simples.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/001_50_nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/l10n-brazil_001_50_nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root PedidoEnvioLoteRPS)
    {"nfse-messages/paulistana.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <NFe (root NFeLoteEnviarArquivo)
    {"nfse-messages/nfse.xml", CategoryDocument, "NFe"},
    // SOURCES.tsv says message; no marker in the head (root DPS)
    {"nfse-messages/nacional.xml", CategoryOther, "OUTROS"},
    {"nfse-messages/ConsultarNfseResposta_with.xml", CategoryProtocol, "Protocolo"},
    {"nfse-messages/ConsultarNfseResposta_empty.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root Rps)
    {"nfse-messages/rps_1_00.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/1710.xml", CategoryOther, "OUTROS"},
    {"nfse-messages/soap.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root p1:CancelarNfseEnvio)
    {"nfse-messages/CancelarNfseEnvio.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ConsultarNfseEnvio)
    {"nfse-messages/ConsultarNfseEnvio.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/EnviarLoteRpsEnvio.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ConsultarUrlVisualizacaoNfseResposta)
    {"nfse-messages/ConsultarUrlVisualizacaoNfseResposta.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <CompNfse (root ConsultarNfseResposta)
    {"nfse-messages/ConsultaNfseResposta.xml", CategoryDocument, "NFSe"},
    // SOURCES.tsv says message; the head holds <CompNfse (root ConsultarLoteRpsResposta)
    {"nfse-messages/ConsultarLoteRpsResposta.xml", CategoryDocument, "NFSe"},
    // SOURCES.tsv says message; no marker in the head (root GerarNfseEnvio)
    {"nfse-messages/GerarNfseEnvio.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <CompNfse (root GerarNfseResposta)
    {"nfse-messages/GerarNfseResposta.xml", CategoryDocument, "NFSe"},
    // SOURCES.tsv says message; no marker in the head (root CancelarNfseResposta)
    {"nfse-messages/CancelarNfseResposta.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ConsultarSituacaoLoteRpsResposta)
    {"nfse-messages/ConsultarSituacaoLoteRpsResposta.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:ReqEnvioLoteRPS)
    {"nfse-messages/EnvioAssinado01Belem.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoConsultaNFSeRPS)
    {"nfse-messages/retorno_consultanfse-20100611.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoCancelamentoNFSe)
    {"nfse-messages/retorno_cancelamento-20100302.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoConsultaNotas)
    {"nfse-messages/retorno_consultanotas-01-01-1900ate30-12-2010-20100401.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1_ReqConsultaNotas)
    {"nfse-messages/remessa_consultanotas-01-01-1900ate30-12-2010-20100401.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoEnvioLoteRPS)
    {"nfse-messages/RetornoEnvioNaoAssinado02.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root PedidoEnvioLoteRPS)
    {"nfse-messages/PedidoEnvioLoteRPS_v01.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <NFe (root p:RetornoConsulta)
    {"nfse-messages/RetornoConsulta_v01.xml", CategoryDocument, "NFe"},
    // SOURCES.tsv says message; the head holds <NFe (root RetornoConsulta)
    {"nfse-messages/RetornoConsulta.xml", CategoryDocument, "NFe"},
    // SOURCES.tsv says message; no marker in the head (root RetornoEnvioLoteRPS)
    {"nfse-messages/RetornoEnvioLoteRPS.xml", CategoryOther, "OUTROS"},
    {"nfse-messages/response_consultaNFSe.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root PedidoEnvioRPS)
    {"nfse-messages/nfsesp-pedido-envio-rps1186.xml", CategoryOther, "OUTROS"},
    {"nfse-messages/Exemplo_Completo.XML", CategoryProtocol, "Protocolo"},
    {"events/110110-53181011028793000173550010000066701204276800-1-procEventoNfe.xml", CategoryDocument, "EventoNFe"},
    {"events/proccce.xml", CategoryDocument, "EventoNFe"},
    {"events/sped-da_proccce.xml", CategoryDocument, "EventoCTe"},
    {"events/10142785000190-cce.xml", CategoryDocument, "EventoNFe"},
    {"events/nfephp_proccce.xml", CategoryDocument, "EventoNFe"},
    // SOURCES.tsv says message; no marker in the head (root evento)
    {"events/35180803102452000172550010000476051695511860-01-cce.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root evento)
    {"events/nfelib_35180803102452000172550010000476051695511860-01-cce.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root eventoCTe)
    {"events/cce35150107565416000104570000000012301000012300-ped-eve.xml", CategoryOther, "OUTROS"},
    {"inutilizacao/retInutNFe.xml", CategoryDocument, "InutNFe"},
    {"inutilizacao/request_inut_cnpj.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/request_inut_cpf.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/res_inut.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/response_inut_cnpj.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/exemplo_xml_inutiliza.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/req_inutiliza.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/41080676472349000430550010000001041671821888-ped-inu.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/enviaEventoInutilizacao.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/nfe_inutilizacao.xml", CategoryProtocol, "Protocolo"},
    {"inutilizacao/nfce_inutilizacao.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/mod55-nfe-veiculo.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retConsReciNFe_v4.00.xsd.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root nfe:retConsSitNFe)
    {"ws-messages/retConsSitNFe_v4.00.xsd.xml", CategoryOther, "OUTROS"},
    {"ws-messages/retEnviNFe_v4.00.xsd.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/2017reconsrec.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_request_consulta_chave.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_request_consulta_recibo.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_retorno_sucesso_envia_lote.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root nfeDadosMsg)
    {"ws-messages/exemplo_xml_cadastro_cnpj.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root nfeDistDFeInteresse)
    {"ws-messages/exemplo_xml_dist_dfe.xml", CategoryOther, "OUTROS"},
    {"ws-messages/exemplo_xml_request_cce_cnpj.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_xml_request_sefazManifesta.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_xml_sefazCancela.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/exemplo_xml_status.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_cadastro.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_consulta_chave.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_consulta_recibo.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_csc.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_dfe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_download.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_envialote.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_evento_cancela.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_evento_epec.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retConsNFeDest.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retConsStatServ.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retEnviNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/fake_envLoteEventos.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/env_evtInfoEmpregador.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/req_event_cce.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root retCancNFe)
    {"ws-messages/retCancNFe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root retConsCad)
    {"ws-messages/retConsCad.xml", CategoryOther, "OUTROS"},
    {"ws-messages/retConsReciNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retConsSitNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retEnvNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/11101284613439000180550010000004881093997017-protNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/11101284613439000180550010000004881093997017-retCancNFe.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/11101284613439000180550010000004881093997017-retEvento.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/retornoSefaz_success_statusservico.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root retConsNFeDest)
    {"ws-messages/exemplo_retConsNFeDest_138.xml.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; the head holds <NFe (root retDownloadNFe)
    {"ws-messages/exemplo_retDownloadNFe.xml", CategoryDocument, "NFe"},
    {"ws-messages/35090671780456000160550010000000010000000017-PROT.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/20090719T094923-ret_sta.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/350000005794407-REC.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root cabecMsg)
    {"ws-messages/conscad.xml", CategoryOther, "OUTROS"},
    {"ws-messages/autorizada.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/cancelado.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/uso_denegado.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/em_operacao.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/nfe_cancelamento.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/l10n-brazil_autorizada.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/rejeitada.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/lote_consulta.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/lote_consulta_recibo_ok.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/lote_recibo.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/enviaEventoCancelamento.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/enviaEventoCartaCorrecao.xml", CategoryProtocol, "Protocolo"},
    {"ws-messages/temp.xml", CategoryProtocol, "Protocolo"},
    // SOURCES.tsv says message; no marker in the head (root consReciMDFe)
    {"ws-messages/310000007934162-ped-rec.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root consMDFeNaoEnc)
    {"ws-messages/01010101010-ped-cons-mdfe-naoenc.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root mdfeProc)
    {"other-dfe/24210131626841000132580010000004881636061008-mdfe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root MDFe)
    {"other-dfe/41211022545265000108580260000004081908511405.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root MDFe)
    {"other-dfe/mdfe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root BPe)
    {"other-dfe/bpe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root MDFe)
    {"other-dfe/41190876676436000167580010000500001000437558-mdfe.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root eventoMDFe)
    {"other-dfe/cancelameto1101103511031029073900013955001000000001105112804101-ped-eve.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root eventoMDFe)
    {"other-dfe/encerramento1101123511031029073900013955001000000001105112804101-ped-eve.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root MDFe)
    {"other-dfe/MDFe35230905472475000102580200000602071611554500.xml", CategoryOther, "OUTROS"},
    {"other/phpcs.xml", CategoryOther, "OUTROS"},
    {"other/wsnfe_4.00_mod65.xml", CategoryOther, "OUTROS"},
    {"other/EPP1.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says other; the head holds <CTe (root WS)
    {"other/wscte_4.00_mod57.xml", CategoryDocument, "CTe"},
    {"other/ConsultaNfse.svc.xml", CategoryOther, "OUTROS"},
    {"other/org.eclipse.wst.common.project.facet.core.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:cabecalho)
    {"other/cabecalho.xml", CategoryOther, "OUTROS"},
    {"other/conf-rede.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says other; the head holds Envelope (root root)
    {"other/pesq2.xml", CategoryProtocol, "Protocolo"},
    {"other/forbidden.xml", CategoryOther, "OUTROS"},
    {"other/retornoSefazGetWsdl_SP_nfeStatusServicoNF2.xml", CategoryOther, "OUTROS"},
    {"other/20090807T095755-ret_sta.xml", CategoryOther, "OUTROS"},
    {"other/nfe_DBDesigner.xml", CategoryOther, "OUTROS"},
    {"other/pom.xml", CategoryOther, "OUTROS"},
    {"other/sitemap.xml", CategoryOther, "OUTROS"},
    {"other/.xsdata.xml", CategoryOther, "OUTROS"},
    {"other/l10n_br_fiscal_document_email.xml", CategoryOther, "OUTROS"},
    {"nfse/ABRASFv2_01-nfse.xml", CategoryDocument, "NFSe"},
    {"nfse/ABRASFv1_01-nfse.xml", CategoryDocument, "NFSe"},
    {"nfse/Abrasf_01-nfse.xml", CategoryDocument, "NFSe"},
    {"nfse/Ginfes_01-nfse.xml", CategoryDocument, "NFSe"},
    {"nfse/ISSNet_vAbrasf2_DF_01-nfse.xml", CategoryDocument, "NFSe"},
    // SOURCES.tsv says document; no marker in the head (root nfse)
    {"nfse/IPM_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root NFSe)
    {"nfse/PadraoNacional_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root compNfse)
    {"nfse/Equiplano_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root ConsultarNfeServPrestadoResposta)
    {"nfse/ISSBarueri_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root xmlNfpse)
    {"nfse/SoftPlan_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root item)
    {"nfse/WebFisco_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root DadosNota)
    {"nfse/SigISS_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says document; no marker in the head (root Nfse)
    {"nfse/Agili_01-nfse.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root EnviarLoteRpsEnvio)
    {"nfse-messages/Teste_99999_Exterior.xml", CategoryOther, "OUTROS"},
    // SOURCES.tsv says message; no marker in the head (root ns1:RetornoConsultaLote)
    {"nfse-messages/retorno_consultalote27025-5 NOTAS GERADAS.xml", CategoryOther, "OUTROS"},
};
// clang-format on

const std::string kCorpus = VX_CORPUS_DIR "/real-xml";

void ListFiles(const std::string& dir, const std::string& rel, std::set<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (const dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, rel + name + "/", out);
    } else if (!(rel.empty() && name == "SOURCES.tsv")) {
      out->insert(rel + name);
    }
  }
  closedir(d);
}

TEST(Corpus, EveryFileHasAnExpectedVerdict) {
  std::set<std::string> files;
  ListFiles(kCorpus, "", &files);
  std::set<std::string> listed;
  for (const Expected& e : kExpected) {
    EXPECT_TRUE(listed.insert(e.path).second) << "listed twice: " << e.path;
  }
  for (const std::string& f : files) EXPECT_TRUE(listed.count(f)) << "not in the table: " << f;
  for (const std::string& f : listed)
    EXPECT_TRUE(files.count(f)) << "missing from the corpus: " << f;
}

TEST(Corpus, VerdictsMatchTheTable) {
  for (const Expected& e : kExpected) {
    Result<std::string> head = readHead(kCorpus + "/" + e.path, kHeadSize);
    ASSERT_TRUE(head.has_value()) << e.path << ": " << head.error().message();
    Classification got = ClassifyXML(*head);
    EXPECT_EQ(got.category, e.category) << e.path;
    EXPECT_EQ(got.label, e.label) << e.path;
  }
}

}  // namespace
}  // namespace vx
